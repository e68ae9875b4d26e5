#include "sharedfilelist/SharedFileList.h"

#include "ListFile.h"

#include <algorithm>
#include <cstdlib>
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

// Index of the line that an item of an earlier snapshot stands for.
std::optional<std::size_t> findLine(const std::vector<std::string>& lines, const std::string& line,
                                    std::size_t occurrence) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line && seen++ == occurrence)
      return i;
  }
  return std::nullopt;
}

std::string lineURL(const std::string& line) { return line.substr(0, line.find(' ')); }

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
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const auto& line = (*lines)[i];
    if (!isItemLine(line))
      continue;
    auto occurrence = static_cast<std::size_t>(std::count(lines->begin(), lines->begin() + i, line));
    items.push_back(Item(line, occurrence));
  }
  return items;
}

std::optional<Item> SharedFileList::insertItemURL(const FileURL& url, const InsertPosition& position) {
  const std::string urlText = url.absoluteString();
  std::optional<Item> inserted;
  bool done = ListFile(file_).update([&](std::vector<std::string>& lines) {
    // Resolve the anchor before moving an existing entry, which may be the anchor itself.
    std::optional<std::size_t> anchor;
    if (position.anchor())
      anchor = findLine(lines, position.anchor()->line_, position.anchor()->occurrence_);

    std::string line = urlText;
    auto existing = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return isItemLine(l) && lineURL(l) == urlText;
    });
    if (existing != lines.end()) {
      auto index = static_cast<std::size_t>(existing - lines.begin());
      line = *existing; // keeps its label
      if (anchor && *anchor == index) {
        inserted = Item(line, static_cast<std::size_t>(std::count(lines.begin(), existing, line)));
        return true;
      }
      lines.erase(existing);
      if (anchor && *anchor > index)
        --*anchor;
    }

    std::size_t at;
    if (!position.anchor()) {
      auto first = std::find_if(lines.begin(), lines.end(), isItemLine);
      at = static_cast<std::size_t>(first - lines.begin());
    } else if (anchor) {
      at = *anchor + 1;
    } else {
      at = lines.size();
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    inserted = Item(line, static_cast<std::size_t>(std::count(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(at), line)));
    return true;
  });
  if (!done)
    return std::nullopt;
  return inserted;
}

bool SharedFileList::removeItem(const Item& item) {
  return ListFile(file_).update([&](std::vector<std::string>& lines) {
    auto index = findLine(lines, item.line_, item.occurrence_);
    if (!index)
      return false;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*index));
    return true;
  });
}

} // namespace sharedfilelist
