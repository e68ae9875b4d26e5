// The floors the request roads are measured against: a bare socket-pair
// ping-pong of FUSE-sized messages, and the same with one more hand-off.
// Each runs kPingPongBatch round trips per iteration of the benchmark loop.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ZVChannel/fuse_wire.h"

namespace benchsupport {

constexpr int kPingPongBatch = 64;

inline bool readExactly(int fd, std::byte* into, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    ssize_t n = ::recv(fd, into + have, size - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool writeAll(int fd, const std::byte* from, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, from + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one request from fd: its header, then the rest it announces.
inline bool readRequest(int fd, fuse_in_header& header, std::vector<std::byte>& rest) {
  if (!readExactly(fd, reinterpret_cast<std::byte*>(&header), sizeof header)) return false;
  if (header.len <= sizeof header) return true;
  if (rest.size() < header.len - sizeof header) rest.resize(header.len - sizeof header);
  return readExactly(fd, rest.data(), header.len - sizeof header);
}

// Answers every request on fd with a success reply of replyBody bytes, in
// one call, until the other end goes.
class EchoPeer {
public:
  EchoPeer(int fd, std::size_t replyBody) : fd_(fd), reply_(sizeof(fuse_out_header) + replyBody) {
    thread_ = std::thread([this] { run(); });
  }
  ~EchoPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

private:
  void run() {
    std::vector<std::byte> rest(1 << 16);
    fuse_in_header header;
    while (readRequest(fd_, header, rest)) {
      fuse_out_header out{static_cast<std::uint32_t>(reply_.size()), 0, header.unique};
      std::memcpy(reply_.data(), &out, sizeof out);
      if (!writeAll(fd_, reply_.data(), reply_.size())) return;
    }
  }

  int fd_;
  std::vector<std::byte> reply_;
  std::thread thread_;
};

// The bare floor: the requester writes a request and reads the reply on its
// own thread; the peer answers at once.
inline void bareRoundTrips(benchmark::State& state, std::size_t requestBody, std::size_t replyBody) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  EchoPeer peer(pair[1], replyBody);
  std::vector<std::byte> request(sizeof(fuse_in_header) + requestBody);
  std::vector<std::byte> reply(sizeof(fuse_out_header) + replyBody);
  fuse_in_header header{static_cast<std::uint32_t>(request.size()), FUSE_GETATTR, 1, 2, 0, 0, 0, 0};
  for (auto _ : state) {
    for (int i = 0; i < kPingPongBatch; ++i) {
      std::memcpy(request.data(), &header, sizeof header);
      if (!writeAll(pair[0], request.data(), request.size()) || !readExactly(pair[0], reply.data(), reply.size()))
        state.SkipWithError("bare ping-pong failed");
      ++header.unique;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPingPongBatch);
  state.SetBytesProcessed(state.iterations() * kPingPongBatch * static_cast<std::int64_t>(replyBody));
  ::close(pair[0]);
}

// The same ping-pong with the one hand-off the roads add and nothing else: on
// the asking side a reader thread receives the reply and wakes the requester
// (as the channel's reader resumes its caller on a pool worker); the serving
// side answers from one shared body in one call (as a file system answers
// from its file). One more wake-up per round trip than the bare ping-pong.
inline void handOffRoundTrips(benchmark::State& state, std::size_t requestBody, std::size_t replyBody) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  std::vector<std::byte> body(replyBody, std::byte{0x5A});
  std::thread server([fd = pair[1], &body] {
    std::vector<std::byte> rest(1 << 16);
    fuse_in_header header;
    while (readRequest(fd, header, rest)) {
      fuse_out_header out{static_cast<std::uint32_t>(sizeof out + body.size()), 0, header.unique};
      iovec parts[2] = {{&out, sizeof out}, {body.data(), body.size()}};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = 2;
      if (::sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof out + body.size())) return;
    }
  });
  std::atomic<std::uint32_t> replies{0};
  std::thread reader([fd = pair[0], replyBody, &replies] {
    std::vector<std::byte> reply(sizeof(fuse_out_header) + replyBody);
    while (readExactly(fd, reply.data(), reply.size())) {
      replies.fetch_add(1);
      replies.notify_one();
    }
    replies.store(UINT32_MAX);
    replies.notify_one();
  });
  std::vector<std::byte> request(sizeof(fuse_in_header) + requestBody);
  fuse_in_header header{static_cast<std::uint32_t>(request.size()), FUSE_GETATTR, 1, 2, 0, 0, 0, 0};
  std::uint32_t answered = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPingPongBatch; ++i) {
      std::memcpy(request.data(), &header, sizeof header);
      if (!writeAll(pair[0], request.data(), request.size())) state.SkipWithError("hand-off ping-pong failed");
      replies.wait(answered);
      if (replies.load() == UINT32_MAX) {
        state.SkipWithError("hand-off ping-pong failed");
        break;
      }
      ++answered;
      ++header.unique;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPingPongBatch);
  state.SetBytesProcessed(state.iterations() * kPingPongBatch * static_cast<std::int64_t>(replyBody));
  ::shutdown(pair[0], SHUT_RDWR);
  reader.join();
  server.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

} // namespace benchsupport
