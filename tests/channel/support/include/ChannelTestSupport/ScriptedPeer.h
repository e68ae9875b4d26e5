#pragma once

#include "ZVChannel/fuse_wire.h"

#include "support/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace ZVChannel::testing {

// The library's end of a volume's socket, scripted by a test. Owns one end
// of a connected AF_UNIX stream pair; the other end goes to the code under
// test (a SocketTransportMedium). Reads wait with a time-out so a broken test
// fails instead of hanging. Writes never raise SIGPIPE.
class ScriptedPeer {
public:
  struct ReceivedRequest {
    fuse_in_header header{};
    std::vector<std::byte> body; // bytes after the 40-byte header

    std::string_view text(std::size_t offset = 0) const; // a NUL-terminated name in the body
    template <class T> T record(std::size_t offset = 0) const {
      T value{};
      std::memcpy(&value, body.data() + offset, sizeof(T));
      return value;
    }
  };
  using Handler = std::function<void(ScriptedPeer&, const ReceivedRequest&)>;

  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The module's end, handed to its new owner. Only once.
  support::UniqueFd takeModuleSocket();
  int fd() const { return fd_; }

  // One whole request; nothing at end of stream. Throws std::runtime_error on
  // time-out, on a read error or on a frame shorter than its header.
  std::optional<ReceivedRequest> readRequest(std::chrono::milliseconds timeout = kDefaultTimeout);
  // True once the module's end is closed or shut down (end of stream),
  // false on time-out. Discards any requests still arriving.
  bool waitForEndOfStream(std::chrono::milliseconds timeout = kDefaultTimeout);
  // True when bytes are waiting to be read right now.
  bool hasPendingBytes() const;

  void reply(std::uint64_t unique, std::int32_t error, std::span<const std::byte> body = {});
  template <class T> void replyRecord(std::uint64_t unique, const T& record) {
    reply(unique, 0, std::as_bytes(std::span<const T>(&record, 1)));
  }
  void notify(std::int32_t code, std::span<const std::byte> body = {});
  void writeRaw(std::span<const std::byte> bytes);
  // Closes the peer's end (the module sees end of stream).
  void close();

  // Answers every request on a peer thread with `handler` until end of
  // stream or until stop(). FORGET gets no reply unless the handler sends one.
  // While serving, only the handler writes (frames from two threads could mix).
  void serve(Handler handler);
  void stop();

  // Bytes of a header + body reply, for tests that write frames in pieces.
  static std::vector<std::byte> frame(std::uint32_t len, std::int32_t error, std::uint64_t unique,
                                      std::span<const std::byte> body = {});

private:
  bool waitReadable(std::chrono::milliseconds timeout) const;
  bool readExactly(std::byte* into, std::size_t size, std::chrono::milliseconds timeout);

  int fd_ = -1;
  int moduleFd_ = -1;
  std::thread server_;
  int stopFd_ = -1; // eventfd that ends serve()
};

} // namespace ZVChannel::testing
