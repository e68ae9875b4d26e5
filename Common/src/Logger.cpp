/*
 * Makes one logger per component, all under one subsystem and told apart by category. Each
 * accessor keeps its own function-local static, so threads racing on a first call still get a
 * single, fully built logger.
 */
#include "Common/Logger.h"

#include "support/Immortal.h"

namespace ZVCommon::Logger {

// The loggers are never destroyed: pool threads may still log while the process exits.
namespace {
oslog::Logger make(const char* category) { return oslog::Logger(std::string(oslog::kSubsystem), category); }
} // namespace

const oslog::Logger& fsModule() {
  // The returned reference stays valid until the process ends, so callers may keep it. The static
  // must stay inside the function: shared between accessors, it would give them all one category.
  static support::Immortal<const oslog::Logger> logger(make("fsmodule"));
  return logger.get();
}
const oslog::Logger& app() {
  static support::Immortal<const oslog::Logger> logger(make("app"));
  return logger.get();
}
const oslog::Logger& channel() {
  static support::Immortal<const oslog::Logger> logger(make("channel"));
  return logger.get();
}
const oslog::Logger& xpc() {
  static support::Immortal<const oslog::Logger> logger(make("xpc"));
  return logger.get();
}
const oslog::Logger& daemon() {
  static support::Immortal<const oslog::Logger> logger(make("daemon"));
  return logger.get();
}
const oslog::Logger& broker() {
  static support::Immortal<const oslog::Logger> logger(make("broker"));
  return logger.get();
}
const oslog::Logger& installer() {
  static support::Immortal<const oslog::Logger> logger(make("installer"));
  return logger.get();
}

} // namespace ZVCommon::Logger
