#include "PacketSocket.h"

#include "DescriptorCloser.h"

#include <poll.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

namespace xpc::detail {

std::pair<UniqueFd, UniqueFd> makePacketSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

PeerCredentials peerCredentials(int fd) {
  PeerCredentials peer;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && size == sizeof credentials &&
      credentials.pid > 0) {
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
  }
  int pidfd = -1;
  size = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && size == sizeof pidfd && pidfd >= 0) {
    peer.pidfd.reset(pidfd);
  }
  return peer;
}

int sendPacket(int fd, const EncodedFrame& frame) {
  iovec iov{const_cast<std::uint8_t*>(frame.bytes.data()), frame.bytes.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  std::vector<std::uint8_t> control;
  if (!frame.fds.empty()) {
    std::size_t size = sizeof(int) * frame.fds.size();
    control.assign(CMSG_SPACE(size), 0);
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(header), frame.fds.data(), size);
  }
  for (;;) {
    if (::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return 0;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
}

void letPeerSendDescriptors(int fd, bool allowed) noexcept {
  int value = allowed ? 1 : 0;
  // Unknown to kernels before 6.16 (ENOPROTOOPT): receivePacket keeps them out instead.
  ::setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &value, sizeof value);
}

bool peerMayHaveSentDescriptors(int fd) noexcept {
  int value = 1;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &value, &size) != 0 || value != 0;
}

namespace {

// Whether the datagram at the head of `fd`'s queue carries descriptors. Peeked without room
// for them: the kernel then only reports them, and what it drops of a peek are extra
// references, never the last one, so no file is released here. `reset` tells whether the
// peek took the report of a reset, which the read that follows must not miss.
bool headCarriesDescriptors(int fd, bool& reset) {
  char byte;
  iovec iov{&byte, 1};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  for (;;) {
    if (::recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT) >= 0) return (message.msg_flags & MSG_CTRUNC) != 0;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET && !reset) {
      reset = true;
      continue;
    }
    return false; // the read that follows reports it
  }
}

} // namespace

ReceiveResult receivePacket(int fd, bool takeDescriptors) {
  ReceiveResult result;
  ReceivedPacket& packet = result.packet;
  bool reset = false;
  if (!takeDescriptors && headCarriesDescriptors(fd, reset)) {
    packet.truncated = true;
    result.status = IoStatus::done;
    return result;
  }
  // One buffer per thread: the frame is decoded before this thread reads again.
  thread_local std::vector<std::uint8_t> buffer(kMaxFrameSize + 1);
  // Room for the most descriptors the kernel passes at once, so a hostile sender cannot
  // make us lose some of them unseen. Credentials a sender attaches are not asked for and
  // not read: who the peer is was fixed when it connected.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * 253) + CMSG_SPACE(sizeof(ucred))];
  iovec iov{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  // Nothing to take at the head (told just above, and only this thread reads the socket):
  // no room for control data keeps anything later from being taken by mistake.
  message.msg_control = takeDescriptors ? control : nullptr;
  message.msg_controllen = takeDescriptors ? sizeof control : 0;
  ssize_t size;
  for (;;) {
    size = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (size >= 0) break;
    if (errno == EINTR) continue;
    // A peer that closed with our datagrams unread reports a reset once, ahead of what it
    // sent us before: read that first.
    if (errno == ECONNRESET && !reset) {
      reset = true;
      continue;
    }
    break;
  }
  if (size < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      result.status = reset ? IoStatus::closed : IoStatus::wouldBlock;
    } else if (errno == ECONNRESET || errno == EPIPE) {
      result.status = IoStatus::closed;
    } else {
      result.status = IoStatus::failed;
      result.error = errno;
    }
    return result;
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET) continue;
    std::size_t payload = header->cmsg_len - CMSG_LEN(0);
    if (header->cmsg_type == SCM_RIGHTS) {
      std::size_t count = payload / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
        packet.fds.emplace_back(received);
      }
    }
  }
  packet.truncated = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  if (packet.truncated) {
    for (UniqueFd& received : packet.fds) closeReceived(std::move(received));
    packet.fds.clear();
  }
  // A peer that has gone reads as an empty datagram on SEQPACKET, and so does an empty
  // datagram anyone may send: only the hang-up tells them apart.
  if (size == 0 && packet.fds.empty() && !packet.truncated) {
    pollfd state{fd, POLLRDHUP, 0};
    if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP)) != 0) {
      result.status = IoStatus::closed;
      return result;
    }
  }
  packet.bytes = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(size));
  result.status = IoStatus::done;
  return result;
}

} // namespace xpc::detail
