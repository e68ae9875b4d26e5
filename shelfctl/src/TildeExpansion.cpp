/*
 * Replaces a leading "~" or "~user" with a home directory and returns the path unchanged when
 * there is no tilde or no home is found. HOME counts only for the bare tilde; the user database
 * answers otherwise.
 */
#include "shelfctl/TildeExpansion.h"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace shelfctl {
namespace {

std::optional<std::string> homeOf(const std::string* user) {
  if (!user) {
    if (const char* home = std::getenv("HOME"); home && *home)
      return std::string(home);
  }
  // sysconf returns -1 when the system sets no limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  int error = user ? ::getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found)
                   : ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0 || !found || !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

} // namespace

std::string expandingTildeInPath(std::string_view path) {
  if (path.empty() || path.front() != '~')
    return std::string(path);
  auto slash = path.find('/');
  std::string name(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  auto home = name.empty() ? homeOf(nullptr) : homeOf(&name);
  if (!home)
    return std::string(path);
  std::string rest = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash));
  while (home->size() > 1 && home->back() == '/')
    home->pop_back();
  // With a home of "/", "~/x" becomes "/x" rather than "//x", while a bare "~" still gives "/".
  if (*home == "/" && !rest.empty())
    return rest;
  return *home + rest;
}

} // namespace shelfctl
