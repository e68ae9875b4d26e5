#pragma once

#include "RingEntry.h"

#include "support/UniqueFd.h"

#include <liburing.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fskit::kernel {

// The entries of one CPU's queue and the io_uring they are kept in the kernel
// through. Only the queue's own thread submits to its ring: the kernel hands
// a request over in the context of the thread that submitted the entry and
// cancels the entries of a thread that exits, so an answer given on another
// thread is passed to the queue's thread, which commits it.
class RingQueue final : public RingEntry::Committer {
public:
  // Called on the queue's thread with each request placed in an entry. The
  // entry is kept alive (with its queue) by the pointer.
  using Serve = std::function<void(std::shared_ptr<RingEntry>)>;

  RingQueue(unsigned qid, int device, std::size_t entries, std::size_t payloadCapacity);
  ~RingQueue() override;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  // The queue's thread: sets its ring up and registers every entry, tells
  // `started` the outcome (0 or an errno), then serves until stop() or until
  // the connection ends. `self` keeps the queue alive meanwhile.
  static void run(std::shared_ptr<RingQueue> self, const Serve& serve, std::function<void(int)> started);
  // Makes run() return; from any thread, before or while it runs.
  void stop();

  bool commit(RingEntry& entry) override;

private:
  int setUp();
  io_uring_sqe* nextSqe();
  void submit(RingEntry& entry, std::uint32_t command);
  void armWake();
  void serveLoop(const std::shared_ptr<RingQueue>& self, const Serve& serve);
  void flush();
  void close();

  const unsigned qid_;
  const int device_;
  std::vector<std::unique_ptr<RingEntry>> entries_;
  io_uring ring_{};
  bool ringOpen_ = false;
  support::UniqueFd wake_; // an eventfd: answers waiting, or stop
  std::uint64_t wakeValue_ = 0;
  std::atomic<std::thread::id> thread_{};
  std::atomic<bool> stopping_{false};
  // Answers given on the queue's thread, committed with its next submission.
  std::vector<RingEntry*> local_;
  // Entries that held a request as soon as they were registered.
  std::vector<RingEntry*> early_;

  std::mutex lock_;
  std::vector<RingEntry*> ready_; // answers given on other threads
  bool closed_ = false;
};

} // namespace fskit::kernel
