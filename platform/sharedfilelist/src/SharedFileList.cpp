/*
 * Finds a sidebar list's file and edits it as lines, with ListFile doing the reading, locking and
 * replacing. An item is known by its whole line text and its zero-based count among identical
 * lines, not by index, so it can be found again after other lines move. Edits run as callbacks
 * inside ListFile::update, on lines read under the lock, so positions are looked up there and not
 * taken from the snapshot. A callback that returns false leaves the file alone.
 */
#include "sharedfilelist/SharedFileList.h"

#include "ListFile.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <pwd.h>
#include <unistd.h>

namespace sharedfilelist {
namespace {

bool isItemLine(const std::string& line) {
  return std::any_of(line.begin(), line.end(), [](char c) { return c != ' ' && c != '\t' && c != '\r'; });
}

std::optional<std::filesystem::path> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  // pw_dir points into buffer, which dies with this function; the returned path holds its own
  // copy.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> configHome() {
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::filesystem::path(config);
  auto home = homeDirectory();
  if (!home)
    return std::nullopt;
  return *home / ".config";
}

using Line = ListFile::Line;

bool isItem(const Line& line) { return isItemLine(line.text); }

// Index of the line that an item of an earlier snapshot stands for.
std::optional<std::size_t> findLine(const std::vector<Line>& lines, const std::string& text,
                                    std::size_t occurrence) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // seen goes up only on a text match: in A, B, A, occurrence 1 of A passes index 0 and returns
    // index 2.
    if (lines[i].text == text && seen++ == occurrence)
      return i;
  }
  return std::nullopt;
}

// How many lines before `end` read `text`: which copy of it a new item is.
std::size_t copiesBefore(const std::vector<Line>& lines, std::size_t end, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(end),
                                                [&](const Line& line) { return line.text == text; }));
}

std::string lineURL(const std::string& text) { return text.substr(0, text.find(' ')); }

} // namespace

std::optional<std::filesystem::path> SharedFileList::defaultPath(ListKind kind) {
  auto config = configHome();
  if (!config)
    return std::nullopt;
  switch (kind) {
  case ListKind::favoriteItems:
    return *config / "gtk-3.0" / "bookmarks";
  case ListKind::favoriteVolumes:
    return *config / "shelfctl" / "locations";
  }
  return std::nullopt;
}

std::optional<SharedFileList> SharedFileList::create(ListKind kind) {
  auto path = defaultPath(kind);
  if (!path)
    return std::nullopt;
  return SharedFileList(std::move(*path));
}

std::optional<std::vector<Item>> SharedFileList::copySnapshot() const {
  auto lines = ListFile(file_).read();
  if (!lines)
    return std::nullopt;
  std::vector<Item> items;
  // Copies seen so far per text, so a file of many equal lines stays linear.
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const auto& line : *lines) {
    std::size_t& copies = seen[line.text];
    if (isItem(line))
      items.push_back(Item(line.text, copies));
    ++copies;
  }
  return items;
}

std::optional<Item> SharedFileList::insertItemURL(const FileURL& url, const InsertPosition& position) {
  const std::string urlText = url.absoluteString();
  std::optional<Item> inserted;
  bool done = ListFile(file_).update([&](std::vector<Line>& lines) {
    // Resolve the anchor before moving an existing entry, which may be the anchor itself.
    std::optional<std::size_t> anchor;
    if (position.anchor())
      anchor = findLine(lines, position.anchor()->line_, position.anchor()->occurrence_);

    Line line{urlText, {}};
    // Compared by URL alone, so an entry with a label still counts as the same one; only the first
    // match is moved.
    auto existing = std::find_if(lines.begin(), lines.end(),
                                 [&](const Line& l) { return isItem(l) && lineURL(l.text) == urlText; });
    if (existing != lines.end()) {
      auto index = static_cast<std::size_t>(existing - lines.begin());
      line = *existing; // keeps its label
      if (anchor && *anchor == index) {
        inserted = Item(line.text, copiesBefore(lines, index, line.text));
        return true;
      }
      lines.erase(existing);
      // Erasing shifts later lines up: moving A after C in A, B, C turns anchor 2 into 1, so A
      // goes in at 2, giving B, C, A.
      if (anchor && *anchor > index)
        --*anchor;
    }

    std::size_t at;
    if (!position.anchor()) {
      // Blank lines at the top stay above the new item; with no items at all, first is the end and
      // the line is appended.
      auto first = std::find_if(lines.begin(), lines.end(), isItem);
      at = static_cast<std::size_t>(first - lines.begin());
    } else if (anchor) {
      at = *anchor + 1;
    } else {
      at = lines.size();
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    // Counts only above at, so the line just inserted is left out and the number is zero-based, as
    // in copySnapshot.
    inserted = Item(line.text, copiesBefore(lines, at, line.text));
    return true;
  });
  // inserted is set before the file is written, so it must not be returned when update fails.
  if (!done)
    return std::nullopt;
  return inserted;
}

bool SharedFileList::removeItem(const Item& item) {
  return ListFile(file_).update([&](std::vector<Line>& lines) {
    // The whole text must match, so an item whose label has changed since the snapshot is not
    // found and nothing is written.
    auto index = findLine(lines, item.line_, item.occurrence_);
    if (!index)
      return false;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*index));
    return true;
  });
}

} // namespace sharedfilelist
