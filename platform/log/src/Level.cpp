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

} // namespace oslog
