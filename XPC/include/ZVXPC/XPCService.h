#pragma once

#include "ZVXPC/XPCMessageRouter.h"

#include <memory>

namespace ZVXPC {

// The main loop of a process that is an XPC service of its host: every peer connection is
// served by the router, with no requirement of its own (only the host reaches the service).
class XPCService {
public:
  XPCService() = delete;
  [[noreturn]] static void run(std::shared_ptr<XPCMessageRouter> router);
};

} // namespace ZVXPC
