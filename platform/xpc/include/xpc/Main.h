#pragma once

#include "xpc/Connection.h"

#include <functional>

namespace xpc {

// The main loop of an XPC service: the host started this process with its private socket
// as descriptor 3. `handler` gets each new peer connection on that connection's own queue;
// it sets the event handler and resumes it. The process exits when the host has gone and no
// transaction is open. Never returns.
[[noreturn]] void xpcMain(std::function<void(Connection)> handler);

} // namespace xpc
