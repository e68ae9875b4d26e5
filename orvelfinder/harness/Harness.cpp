/*
 * Turns script text into checked commands and plays them one after another against the Finder
 * host. Parsing reads the whole script and throws at the first bad line, so a typo at the end
 * stops the run before the host has been touched. Playing relies on that check: it indexes words
 * and unwraps optionals without testing them again, so run() must be given only commands that came
 * from parse(). The menu of the latest "menu" command stays in menu_, where a later "choose" looks
 * up its title.
 */
#include "Harness.h"

#include "findersync/Pasteboard.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

namespace orvelfinder {

using findersync::URL;

// The host and both streams are kept by reference and must outlive the harness. manualClock has to
// agree with the clock the host was built with, because it decides how wait() drives the queue.
Harness::Harness(findersync::FinderHost& host, bool manualClock, std::ostream& out, std::ostream& err)
    : host_(host), manualClock_(manualClock), out_(out), err_(err) {}

// Splits at spaces and tabs outside quotes. Quotes may open in mid-word: select a" b" gives
// "select" and "a b". Outside quotes a backslash is an ordinary character.
std::vector<std::string> Harness::tokenize(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        // The escaped character is taken as it stands, so \" gives a quote and \n gives just n.
        word.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
    } else if (c == '"') {
      // Setting inWord here lets "" yield an empty word instead of vanishing.
      quoted = inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is emptied before the next word.
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (quoted) throw ScriptError("unterminated quote");
  if (inWord) words.push_back(std::move(word));
  return words;
}

namespace {

// Seconds as a whole decimal number, nothing before or after it.
std::optional<double> parseSeconds(const std::string& text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars accepts 1.5 and 1e3, and also "inf" and "nan"; isfinite drops those two. NaN would
  // otherwise pass the range test below, since both comparisons are false for it.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) return std::nullopt;
  if (seconds < 0 || seconds > Harness::kMaximumWaitSeconds) return std::nullopt;
  return seconds;
}

// Shared by check(), which rejects unknown names, and play(), which converts them.
std::optional<findersync::MenuKind> menuKind(const std::string& name) {
  if (name == "items") return findersync::MenuKind::contextualMenuForItems;
  if (name == "container") return findersync::MenuKind::contextualMenuForContainer;
  if (name == "sidebar") return findersync::MenuKind::contextualMenuForSidebar;
  if (name == "toolbar") return findersync::MenuKind::toolbarItemMenu;
  return std::nullopt;
}

} // namespace

// Needs at least one word, which parse() ensures by skipping empty lines first. "select" may stand
// alone and then passes an empty list to the host.
std::optional<std::string> Harness::check(const std::vector<std::string>& words) {
  const auto& command = words.front();
  if (command == "wait") {
    if (words.size() != 2 || !parseSeconds(words[1])) {
      return fmt::format("wait takes a number of seconds from 0 to {:.0f}", kMaximumWaitSeconds);
    }
  } else if (command == "observe" || command == "end-observe" || command == "badge" || command == "badge-of") {
    if (words.size() != 2) return command + " takes one path";
  } else if (command == "menu") {
    if (words.size() > 2) return std::string("menu takes at most a kind");
    if (words.size() == 2 && !menuKind(words[1])) return std::string("unknown menu kind");
  } else if (command == "choose") {
    if (words.size() != 2) return std::string("choose takes one title");
  } else if (command != "select" && command != "pasteboard") {
    return std::string("unknown command");
  }
  return std::nullopt;
}

std::vector<Harness::Command> Harness::parse(std::istream& script) {
  std::vector<Command> commands;
  std::string line;
  std::size_t lineNumber = 0;
  while (std::getline(script, line)) {
    // Blank and comment lines are counted too, so messages match the script's own numbering.
    ++lineNumber;
    std::vector<std::string> words;
    try {
      words = tokenize(line);
    } catch (const ScriptError& error) {
      throw ScriptError(fmt::format("line {}: {}: {}", lineNumber, error.what(), line));
    }
    if (words.empty() || words.front().starts_with('#')) continue;
    if (auto why = check(words)) throw ScriptError(fmt::format("line {}: {}: {}", lineNumber, *why, line));
    commands.push_back(Command{lineNumber, line, std::move(words)});
  }
  // getline ends the loop at the end of input and on a read error alike; only bad() tells the
  // error apart.
  if (script.bad()) throw ScriptError("the script cannot be read");
  return commands;
}

bool Harness::run(const std::vector<Command>& commands) {
  for (const auto& command : commands) {
    if (!play(command)) return false;
  }
  return true;
}

void Harness::wait(std::chrono::milliseconds duration) {
  auto& queue = host_.mainQueue();
  if (manualClock_) {
    queue.advance(duration);
    return;
  }
  // The stop is queued before run(), which holds this thread until that block is reached; timers
  // due earlier fire meanwhile.
  queue.asyncAfter(duration, [&queue] { queue.stop(); });
  queue.run();
}

void Harness::printMenu() {
  if (!menu_) {
    out_ << "menu: none\n";
    return;
  }
  out_ << "menu: \"" << menu_->title() << "\" with " << menu_->items().size() << " items\n";
  for (const auto& item : menu_->items()) {
    out_ << "menu item: " << item.title() << " [" << item.selector() << "]" << (item.isEnabled() ? "" : " disabled")
         << (item.image() ? " image " + item.image()->path() : std::string(" no image")) << "\n";
  }
}

// Only "choose" can fail here: with no menu, or with a title the menu lacks. Picking a disabled
// item is reported on out_ but counts as played.
bool Harness::play(const Command& command) {
  const auto& words = command.words;
  const auto& name = words.front();
  auto fail = [&](const std::string& why) {
    err_ << "error: line " << command.lineNumber << ": " << why << ": " << command.line << "\n" << std::flush;
    return false;
  };

  if (name == "wait") {
    const double seconds = *parseSeconds(words[1]);
    // Rounds to the nearest millisecond: 0.25 becomes 250 and 0.0004 becomes 0. The upper limit of
    // a wait, 31,536,000 seconds, still fits easily.
    wait(std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000))));
  } else if (name == "observe" || name == "end-observe" || name == "badge" || name == "badge-of") {
    const auto url = URL::fileURLWithPath(words[1]);
    if (name == "observe") host_.beginObservingDirectory(url);
    if (name == "end-observe") host_.endObservingDirectory(url);
    if (name == "badge") host_.requestBadgeIdentifier(url);
    if (name == "badge-of") {
      // Reads what the controller holds at this moment, without asking the extension for a badge
      // as "badge" does.
      const auto badge = host_.controller().badgeIdentifierForURL(url);
      out_ << "badge-of " << url.absoluteString() << ": " << (badge ? *badge : std::string("none")) << "\n";
    }
  } else if (name == "select") {
    std::vector<URL> items;
    for (std::size_t i = 1; i < words.size(); ++i) items.push_back(URL::fileURLWithPath(words[i]));
    host_.select(std::move(items));
  } else if (name == "menu") {
    menu_ = host_.menu(words.size() == 2 ? *menuKind(words[1]) : findersync::MenuKind::contextualMenuForItems);
    printMenu();
  } else if (name == "choose") {
    if (!menu_) return fail("no menu to choose from");
    for (const auto& item : menu_->items()) {
      // The first item with the exact title decides; later ones with the same title are never
      // reached.
      if (item.title() != words[1]) continue;
      if (!item.isEnabled()) {
        out_ << "choose: " << item.title() << " is disabled\n";
        return true;
      }
      host_.choose(item);
      return true;
    }
    return fail("no such menu item");
  } else if (name == "pasteboard") {
    const auto text = host_.pasteboard().stringForType(findersync::PasteboardTypeString);
    out_ << "pasteboard: " << (text ? *text : std::string("(empty)")) << "\n";
  }
  out_.flush();
  return true;
}

} // namespace orvelfinder
