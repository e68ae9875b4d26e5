#include "Common/Logger.h"

namespace ZVCommon::Logger {

namespace {
oslog::Logger make(const char* category) { return oslog::Logger(std::string(oslog::kSubsystem), category); }
} // namespace

const oslog::Logger& fsModule() {
  static const oslog::Logger logger = make("fsmodule");
  return logger;
}
const oslog::Logger& app() {
  static const oslog::Logger logger = make("app");
  return logger;
}
const oslog::Logger& channel() {
  static const oslog::Logger logger = make("channel");
  return logger;
}
const oslog::Logger& xpc() {
  static const oslog::Logger logger = make("xpc");
  return logger;
}
const oslog::Logger& daemon() {
  static const oslog::Logger logger = make("daemon");
  return logger;
}
const oslog::Logger& broker() {
  static const oslog::Logger logger = make("broker");
  return logger;
}
const oslog::Logger& installer() {
  static const oslog::Logger logger = make("installer");
  return logger;
}

} // namespace ZVCommon::Logger
