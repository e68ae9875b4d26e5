/*
 * Forwards messages at notice level to one logger, created on the first call and then reused.
 */
#include "findersync/SystemLog.h"

#include "log/Logger.h"

namespace findersync {

void systemLog(std::string_view message) {
  static const oslog::Logger logger(std::string(oslog::kSubsystem), "findersync");
  // Passed as an argument, so braces in the message are not read as format fields.
  logger.notice("{}", message);
}

} // namespace findersync
