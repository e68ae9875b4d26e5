#include "log/Logger.h"

#include "log/LogRecord.h"

namespace oslog {
namespace detail {
void dispatch(const LogRecord& record);
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(Level level, std::string_view message) const {
  detail::dispatch(LogRecord{subsystem_, category_, level, std::string(message)});
}

} // namespace oslog
