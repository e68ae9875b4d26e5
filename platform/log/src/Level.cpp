/*
 * Maps levels to names and back; levelNamed searches by way of levelName, so a new level needs
 * both a case and a place in the search list.
 */
#include "log/Level.h"

namespace oslog {

const char* levelName(Level level) noexcept {
  switch (level) {
  case Level::debug: return "debug";
  case Level::info: return "info";
  case Level::notice: return "default";
  case Level::error: return "error";
  }
  return "unknown";
}

// The match is exact: "notice" gives nullopt, because that level is named "default".
std::optional<Level> levelNamed(std::string_view name) noexcept {
  for (Level level : {Level::debug, Level::info, Level::notice, Level::error}) {
    if (name == levelName(level)) return level;
  }
  return std::nullopt;
}

} // namespace oslog
