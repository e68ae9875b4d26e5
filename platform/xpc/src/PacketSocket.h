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
  std::optional<ucred> credentials; // kernel-checked sender
  UniqueFd senderPidfd;             // the sending process, pinned at send time
  bool truncated = false;           // data or control data did not fit: refuse it
};

enum class IoStatus { done, wouldBlock, closed, failed };

struct ReceiveResult {
  IoStatus status = IoStatus::failed;
  int error = 0;
  ReceivedPacket packet;
};

// A connected AF_UNIX SOCK_SEQPACKET pair, non-blocking and close-on-exec, both ends
// passing their senders' credentials.
std::pair<UniqueFd, UniqueFd> makePacketSocketPair();

// Asks the kernel to attach the sender's credentials (and a pidfd when `pidfd`) to every
// datagram read from `fd`.
void enableSenderCredentials(int fd, bool pidfd);

// Sends one frame as one datagram. 0 on success, otherwise the errno (EAGAIN when full).
int sendPacket(int fd, const EncodedFrame& frame);

// Reads one datagram without blocking; received descriptors are close-on-exec.
ReceiveResult receivePacket(int fd);

} // namespace xpc::detail
