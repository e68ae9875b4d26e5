#pragma once

#include "log/Level.h"

#include <string>

namespace oslog {

// One rendered log line with where it came from.
struct LogRecord {
  std::string subsystem;
  std::string category;
  Level level;
  std::string message;
};

} // namespace oslog
