// The XPC stand-in's receive path: one datagram with descriptors sent over a
// packet socket pair, read as a connection reads it and decoded. The first
// input byte says how many descriptors travel with it (0-4) and the second
// their kinds; the rest is the datagram. A frame that decodes must encode
// again and decode to the same object; no descriptor may outlive the frame.
#include "PacketSocket.h"
#include "WireFormat.h"
#include "WireFormatError.h"
#include "xpc/EncodingError.h"

#include "Descriptors.h"
#include "FuzzSupport.h"

#include <cstdlib>

using namespace xpc::detail;

namespace {

std::vector<UniqueFd> duplicates(const std::vector<int>& fds) {
  std::vector<UniqueFd> copies;
  for (int fd : fds) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) std::abort();
    copies.push_back(std::move(copy));
  }
  return copies;
}

void roundTrip(const Frame& frame) {
  if (!frame.body) return;
  EncodedFrame again;
  try {
    again = encodeFrame(frame.kind, frame.id, &*frame.body);
  } catch (const xpc::EncodingError&) {
    std::abort(); // accepted on the way in, refused on the way out
  }
  Frame decoded = decodeFrame(again.bytes, duplicates(again.fds));
  if (decoded.kind != frame.kind || decoded.id != frame.id || !decoded.body || !decoded.body->equals(*frame.body))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silenceLogs();
  fuzz::Input input(data, size);
  const unsigned count = input.byte() % 5;
  const std::uint32_t kinds = input.byte();
  const auto bytes = input.rest();
  if (bytes.size() > kMaxFrameSize) return 0;

  const std::size_t before = fuzz::openDescriptorCount();
  {
    auto [sender, receiver] = makePacketSocketPair();
    std::vector<int> fds = fuzz::makeDescriptors(count, kinds);
    EncodedFrame sent{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), fds};
    const int error = sendPacket(sender.get(), sent);
    for (int fd : fds) ::close(fd);
    if (error != 0) std::abort();

    ReceiveResult received = receivePacket(receiver.get());
    // an empty datagram is a datagram like any other while the peer is there
    if (received.status != IoStatus::done) std::abort();
    try {
      Frame frame = decodeFrame(received.packet.bytes, std::move(received.packet.fds));
      roundTrip(frame);
    } catch (const WireFormatError&) {
    }
  }
  fuzz::expectNoLeak(before);
  return 0;
}
