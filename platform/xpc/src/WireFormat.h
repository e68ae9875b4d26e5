#pragma once

#include "xpc/Object.h"

#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace xpc::detail {

// What one datagram on a connection means.
enum class FrameKind : std::uint8_t {
  message = 1, // one-way dictionary
  request = 2, // dictionary that awaits a reply; id numbers it
  reply = 3,   // dictionary answering the request numbered id
  connect = 4, // on a rendezvous socket: an fd object, one end of the new connection
  refused = 5, // the sender was refused by the receiver's peer requirement; no body
};

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kMaxFrameSize = 128 * 1024;
inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::size_t kMaxDescriptors = 64;

struct Frame {
  FrameKind kind = FrameKind::message;
  std::uint64_t id = 0;
  std::optional<Object> body;
};

// Bytes of one datagram and the descriptors to pass with it (borrowed from the body).
struct EncodedFrame {
  std::vector<std::uint8_t> bytes;
  std::vector<int> fds;
};

// Throws EncodingError when the body cannot travel.
EncodedFrame encodeFrame(FrameKind kind, std::uint64_t id, const Object* body);

// Takes ownership of the received descriptors: those the body references move into its
// objects; on any error (WireFormatError) all of them are closed.
Frame decodeFrame(std::span<const std::uint8_t> bytes, std::vector<UniqueFd> fds);

} // namespace xpc::detail
