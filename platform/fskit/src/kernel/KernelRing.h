#pragma once

#include "RingQueue.h"

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace fskit::kernel {

// A connection's requests served through io_uring: a queue per possible CPU,
// each with a thread pinned to that CPU, so a request is answered on the core
// that asked. The kernel uses the rings once every queue has an entry; until
// then, and always for interrupts and notifications, /dev/fuse serves.
class KernelRing {
public:
  // Registers `entries` entries per queue on the connection of `device`
  // (after INIT). Throws the errno of the first refusal, having stopped what
  // it started.
  KernelRing(int device, std::size_t entries, std::size_t payloadCapacity, RingQueue::Serve serve);
  ~KernelRing();
  KernelRing(const KernelRing&) = delete;
  KernelRing& operator=(const KernelRing&) = delete;

  std::size_t queueCount() const noexcept { return queues_.size(); }
  // Makes every queue's thread leave; from any thread.
  void stop();
  // Waits for them.
  void join();

  // The queues the kernel expects: one per possible CPU.
  static unsigned possibleCPUs();

private:
  RingQueue::Serve serve_;
  std::vector<std::shared_ptr<RingQueue>> queues_;
  std::vector<std::thread> threads_;
};

} // namespace fskit::kernel
