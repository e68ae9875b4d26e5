#include "ZVXPC/XPCLog.h"

#include "support/Immortal.h"

namespace ZVXPC {

const oslog::Logger& xpcLog() {
  // Never destroyed: pool threads may still log while the process exits.
  static support::Immortal<const oslog::Logger> logger(std::string(oslog::kSubsystem), "xpc");
  return logger.get();
}

} // namespace ZVXPC
