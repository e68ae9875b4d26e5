#include "ZVXPC/XPCLog.h"

namespace ZVXPC {

const oslog::Logger& xpcLog() {
  static const oslog::Logger logger(std::string(oslog::kSubsystem), "xpc");
  return logger;
}

} // namespace ZVXPC
