/*
 * Interns both names in the process-wide log state, so equal names share one string and the
 * pointers stay valid, then hands each message to dispatch in a record with its own copies.
 */
#include "log/Logger.h"

#include "LogState.h"
#include "log/LogRecord.h"

namespace oslog {

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(detail::LogState::shared().intern(std::move(subsystem))),
      category_(detail::LogState::shared().intern(std::move(category))) {}

void Logger::log(Level level, std::string_view message) const {
  detail::dispatch(LogRecord{*subsystem_, *category_, level, std::string(message)});
}

} // namespace oslog
