#pragma once

#include "concurrency/TaskLocal.h"
#include "support/UniqueFd.h"
#include "xpc/Connection.h"

#include <fcntl.h>

#include <sys/types.h>

#include <memory>

namespace ZVXPC {

// Who sent the request a handler serves, as the kernel recorded it when the peer connected
// (never what the peer says): its effective user and group, and its process, pinned by a
// process descriptor so that a reused pid is never taken for it.
struct XPCPeer {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = -1;
  std::shared_ptr<const support::UniqueFd> process;

  // The peer at the other end of a listener's peer connection.
  static std::shared_ptr<const XPCPeer> of(const xpc::Connection& connection) {
    auto peer = std::make_shared<XPCPeer>();
    peer->uid = connection.effectiveUserIdentifier();
    peer->gid = connection.effectiveGroupIdentifier();
    const xpc::PeerProcess process = connection.peerProcess();
    peer->pid = process.pid;
    // Its own copy: the handler may outlive the connection.
    peer->process = std::make_shared<const support::UniqueFd>(
        process.pidfd >= 0 ? ::fcntl(process.pidfd, F_DUPFD_CLOEXEC, 0) : -1);
    return peer;
  }

  // The peer of the request the calling task serves; null outside a router's handler.
  static std::shared_ptr<const XPCPeer> current() { return binding().get(); }
  // Binds `peer` for what `operation` runs (a router does this around each request).
  static concurrency::TaskLocal<std::shared_ptr<const XPCPeer>>& binding() {
    static concurrency::TaskLocal<std::shared_ptr<const XPCPeer>> local;
    return local;
  }
};

} // namespace ZVXPC
