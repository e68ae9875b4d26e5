/*
 * Runs a process as a service: it checks that descriptor 3 is a Unix seqpacket socket, wraps it in
 * a listener that passes arriving connections to the handler, and enters the dispatch loop.
 */
#include "xpc/Main.h"

#include "ConnectionImpl.h"

#include "concurrency/SerialExecutor.h"
#include "log/Logger.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace xpc {

void xpcMain(std::function<void(Connection)> handler) {
  constexpr int kServiceSocket = 3;
  int type = 0, domain = 0;
  socklen_t size = sizeof type;
  bool ok = ::getsockopt(kServiceSocket, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
  // getsockopt writes the length back, so it is set again before the second call.
  size = sizeof domain;
  ok = ok && ::getsockopt(kServiceSocket, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
  if (!ok) {
    oslog::Logger(std::string(oslog::kSubsystem), "xpc-runtime").error("Not started as an XPC service by its host");
    // _exit does not flush stdio buffers, so that is done first.
    std::fflush(nullptr);
    ::_exit(78);
  }
  ::fcntl(kServiceSocket, F_SETFD, FD_CLOEXEC);
  ::fcntl(kServiceSocket, F_SETFL, ::fcntl(kServiceSocket, F_GETFL) | O_NONBLOCK);
  auto listener = ConnectionImpl::makeServiceListener(detail::UniqueFd(kServiceSocket));
  // Events that carry no connection are dropped here.
  listener->setEventHandler([handler = std::move(handler)](const Object& event) {
    if (auto connection = event.connectionValue()) handler(*connection);
  });
  listener->activate();
  concurrency::dispatchMain();
}

} // namespace xpc
