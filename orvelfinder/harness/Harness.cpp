#include "Harness.h"

#include "findersync/Pasteboard.h"

#include <charconv>
#include <cmath>
#include <sstream>

namespace orvelfinder {

using findersync::URL;

Harness::Harness(findersync::FinderHost& host, bool manualClock, std::ostream& out)
    : host_(host), manualClock_(manualClock), out_(out) {}

std::vector<std::string> Harness::tokenize(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
    } else if (c == '"') {
      quoted = inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

bool Harness::run(std::istream& script) {
  std::string line;
  while (std::getline(script, line)) {
    if (!runLine(line)) return false;
  }
  return true;
}

void Harness::wait(std::chrono::milliseconds duration) {
  auto& queue = host_.mainQueue();
  if (manualClock_) {
    queue.advance(duration);
    return;
  }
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

bool Harness::runLine(const std::string& line) {
  const auto words = tokenize(line);
  if (words.empty() || words.front().starts_with('#')) return true;
  const auto& command = words.front();
  auto fail = [&](const std::string& why) {
    out_ << "error: " << why << ": " << line << "\n";
    return false;
  };
  auto onePath = [&]() -> const std::string* { return words.size() == 2 ? &words[1] : nullptr; };

  if (command == "wait") {
    double seconds = -1;
    if (words.size() == 2) {
      const auto& text = words[1];
      std::istringstream(text) >> seconds;
    }
    if (!(seconds >= 0) || !std::isfinite(seconds)) return fail("wait takes a number of seconds");
    wait(std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000))));
  } else if (command == "observe" || command == "end-observe" || command == "badge" || command == "badge-of") {
    const auto* path = onePath();
    if (path == nullptr) return fail(command + " takes one path");
    const auto url = URL::fileURLWithPath(*path);
    if (command == "observe") host_.beginObservingDirectory(url);
    if (command == "end-observe") host_.endObservingDirectory(url);
    if (command == "badge") host_.requestBadgeIdentifier(url);
    if (command == "badge-of") {
      const auto badge = host_.controller().badgeIdentifierForURL(url);
      out_ << "badge-of " << url.absoluteString() << ": " << (badge ? *badge : std::string("none")) << "\n";
    }
  } else if (command == "select") {
    std::vector<URL> items;
    for (std::size_t i = 1; i < words.size(); ++i) items.push_back(URL::fileURLWithPath(words[i]));
    host_.select(std::move(items));
  } else if (command == "menu") {
    auto kind = findersync::MenuKind::contextualMenuForItems;
    if (words.size() > 2) return fail("menu takes at most a kind");
    if (words.size() == 2) {
      if (words[1] == "items") kind = findersync::MenuKind::contextualMenuForItems;
      else if (words[1] == "container") kind = findersync::MenuKind::contextualMenuForContainer;
      else if (words[1] == "sidebar") kind = findersync::MenuKind::contextualMenuForSidebar;
      else if (words[1] == "toolbar") kind = findersync::MenuKind::toolbarItemMenu;
      else return fail("unknown menu kind");
    }
    menu_ = host_.menu(kind);
    printMenu();
  } else if (command == "choose") {
    if (words.size() != 2) return fail("choose takes one title");
    if (!menu_) return fail("no menu to choose from");
    for (const auto& item : menu_->items()) {
      if (item.title() != words[1]) continue;
      if (!item.isEnabled()) {
        out_ << "choose: " << item.title() << " is disabled\n";
        return true;
      }
      host_.choose(item);
      return true;
    }
    return fail("no such menu item");
  } else if (command == "pasteboard") {
    const auto text = host_.pasteboard().stringForType(findersync::PasteboardTypeString);
    out_ << "pasteboard: " << (text ? *text : std::string("(empty)")) << "\n";
  } else {
    return fail("unknown command");
  }
  out_.flush();
  return true;
}

} // namespace orvelfinder
