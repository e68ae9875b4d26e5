// The module's side of a volume's channel: the framing of the socket
// transport, the matching of replies to waiting requests and the notification
// stream, fed a file-system process's byte stream. Replies whose unique is
// 1 to 4 are pointed at the four requests that wait for them, so that
// mutations of a reply reach the code that reads it.
#include "ZVChannel/Channel.h"
#include "ZVChannel/ConsumableError.h"
#include "ZVChannel/SocketTransportMedium.h"
#include "support/UniqueFd.h"
#include "ZVChannel/fuse_wire.h"

#include "concurrency/BlockOn.h"
#include "concurrency/Spawn.h"

#include "FuzzSupport.h"

#include <array>
#include <cstring>
#include <vector>

using namespace ZVChannel;

namespace {

constexpr std::size_t kWaiting = 4;

Request makeRequest(std::size_t i) {
  switch (i) {
  case 0:
    return Request(FUSE_GETATTR, 1, 0, 0, 0, Request::Part::managed<fuse_getattr_in>());
  case 1:
    return Request(FUSE_READ, 2, 0, 0, 0, Request::Part::managed<fuse_read_in>([](fuse_read_in& in) { in.size = 4096; }));
  case 2:
    return Request(FUSE_LOOKUP, 1, 0, 0, 0, Request::Part::managed(2, [](std::span<std::byte> b) { b[0] = std::byte{'a'}; }));
  default:
    return Request(FUSE_GETXATTR, 2, 0, 0, 0, Request::Part::managed<fuse_getxattr_in>());
  }
}

// Reads a reply as the module's operations do: records front to back until
// one does not fit.
void readRecords(ConsumableMessage& message) {
  try {
    message.consumePart<fuse_attr_out>([](const fuse_attr_out&) {});
    message.consumePart<fuse_entry_out>([](const fuse_entry_out&) {});
    message.consumePart(message.count() - message.consumedCount(), [](std::span<const std::byte>) {});
    message.consume<fuse_write_out>();
  } catch (const ConsumableError&) {
  }
}

// The input with each reply's unique 1..4 replaced by the unique of that
// waiting request, as far as its length fields frame it.
std::vector<std::uint8_t> aimed(std::span<const std::uint8_t> input, const std::array<std::uint64_t, kWaiting>& uniques) {
  std::vector<std::uint8_t> bytes(input.begin(), input.end());
  std::size_t at = 0;
  while (bytes.size() - at >= sizeof(fuse_out_header)) {
    fuse_out_header header;
    std::memcpy(&header, bytes.data() + at, sizeof(header));
    if (header.unique >= 1 && header.unique <= kWaiting) {
      header.unique = uniques[header.unique - 1];
      std::memcpy(bytes.data() + at, &header, sizeof(header));
    }
    if (header.len < sizeof(header)) break;
    at += header.len;
    if (at > bytes.size()) break;
  }
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silenceLogs();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const int peer = fds[0];
  auto channel = Channel::make(std::make_unique<SocketTransportMedium>(support::UniqueFd(fds[1])));
  concurrency::blockOn(channel->open());

  std::vector<concurrency::TaskHandle<Reply>> waiting;
  std::size_t requestBytes = 0;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    Request request = makeRequest(i);
    requestBytes += static_cast<std::size_t>(request.data().count());
    waiting.push_back(concurrency::spawn(channel->process(std::move(request))));
  }
  // Each request is registered before it is written: once all are read here,
  // every reply can find its request.
  std::array<std::uint64_t, kWaiting> uniques{};
  std::size_t seen = 0;
  while (requestBytes > 0) {
    fuse_in_header header;
    if (!fuzz::readAll(peer, &header, sizeof(header)) || header.len < sizeof(header)) std::abort();
    std::vector<std::uint8_t> body(header.len - sizeof(header));
    if (!fuzz::readAll(peer, body.data(), body.size())) std::abort();
    if (seen < kWaiting) uniques[seen++] = header.unique;
    requestBytes -= header.len;
  }

  fuzz::sendAll(peer, aimed({data, size}, uniques));
  ::shutdown(peer, SHUT_WR);

  for (auto& handle : waiting) {
    try {
      Reply reply = handle.wait();
      readRecords(reply);
    } catch (const std::exception&) {
    }
  }
  for (;;) {
    auto next = concurrency::blockOn(channel->notifications().next());
    if (!next) break;
    readRecords(*next);
  }
  try {
    concurrency::blockOn(channel->close());
  } catch (const std::exception&) {
  }
  ::close(peer);
  return 0;
}
