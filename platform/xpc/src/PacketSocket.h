#pragma once

#include "UniqueFd.h"
#include "WireFormat.h"

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace xpc::detail {

// One datagram as it came off a packet socket.
struct ReceivedPacket {
  std::span<const std::uint8_t> bytes; // valid until the next receive on this thread
  std::vector<UniqueFd> fds;
  bool truncated = false; // data or control data did not fit: refuse it (its descriptors are gone)
};

enum class IoStatus { done, wouldBlock, closed, failed };

struct ReceiveResult {
  IoStatus status = IoStatus::failed;
  int error = 0;
  ReceivedPacket packet;
};

// A connected AF_UNIX SOCK_SEQPACKET pair, non-blocking and close-on-exec. The kernel records
// the calling process as the peer of both ends.
std::pair<UniqueFd, UniqueFd> makePacketSocketPair();

// Who is at the other end of `fd`, as the kernel recorded it when the socket was connected
// (or the pair made): effective user and group, and a pidfd pinning that process. Nothing a
// peer sends later changes it. Missing parts are left at -1.
struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  UniqueFd pidfd;
};
PeerCredentials peerCredentials(int fd);

// Sends one frame as one datagram. 0 on success, otherwise the errno (EAGAIN when full).
int sendPacket(int fd, const EncodedFrame& frame);

// Whether the kernel queues descriptors the peer of `fd` sends (SO_PASSRIGHTS, Linux 6.16):
// refused, the peer's send fails with EPERM and nothing of it reaches us. Set on a listening
// socket, it holds for every connection made through it. Older kernels queue them whatever is
// asked; then receivePacket must be told not to take them.
void letPeerSendDescriptors(int fd, bool allowed) noexcept;
// Whether descriptors the peer sent may wait in `fd`'s queue: it was let send them, or the
// kernel cannot tell.
bool peerMayHaveSentDescriptors(int fd) noexcept;

// Reads one datagram without blocking; received descriptors are close-on-exec. An empty
// datagram is `done` with no bytes; only a peer that has gone reads as `closed`.
//
// Without `takeDescriptors`, a datagram that carries descriptors is left where it is and
// reads as `truncated` (refuse it, and end the connection): a descriptor taken in is one
// this process must close, and a close waits for whoever serves the file (a FUSE server
// that never answers the flush keeps the closing thread for good). Left unread, they are
// released with the socket, which asks nothing of their file systems.
ReceiveResult receivePacket(int fd, bool takeDescriptors = true);

} // namespace xpc::detail
