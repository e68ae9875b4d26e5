#pragma once

#include "DeviceChannel.h"
#include "RingEntry.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace fskit::kernel {

// One request of the kernel while it is served. It is answered once: by the
// operation's reply, by an interrupt or by the end of the session, whichever
// claims it first; the later ones find it answered and drop what they have.
struct KernelRequest {
  // Where the answer goes: the ring entry the request came in, or else the
  // descriptor it was read from.
  std::shared_ptr<DeviceChannel> channel;
  std::shared_ptr<RingEntry> entry;
  std::uint64_t unique = 0;
  std::uint32_t opcode = 0;
  std::uint64_t nodeid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t pid = 0;

  // True for the one caller that may answer.
  bool claim() noexcept { return !answered_.exchange(true, std::memory_order_acq_rel); }
  // Whether a later step is still worth running.
  bool isAnswered() const noexcept { return answered_.load(std::memory_order_acquire); }

private:
  std::atomic<bool> answered_{false};
};

using KernelRequestRef = std::shared_ptr<KernelRequest>;

} // namespace fskit::kernel
