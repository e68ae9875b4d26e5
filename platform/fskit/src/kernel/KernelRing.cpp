#include "KernelRing.h"

#include "fskit/Error.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

namespace fskit::kernel {

unsigned KernelRing::possibleCPUs() {
  // "0-7" or "0,2-5": the highest number counts, as the kernel's nr_cpu_ids.
  std::ifstream file("/sys/devices/system/cpu/possible");
  std::string text;
  std::getline(file, text);
  unsigned highest = 0;
  unsigned number = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      number = number * 10 + static_cast<unsigned>(c - '0');
      digits = true;
    } else {
      if (digits && number > highest) highest = number;
      number = 0;
      digits = false;
    }
  }
  if (digits && number > highest) highest = number;
  return highest + 1;
}

KernelRing::KernelRing(int device, std::size_t entries, std::size_t payloadCapacity, RingQueue::Serve serve)
    : serve_(std::move(serve)) {
  struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t remaining = 0;
    int error = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  unsigned count = possibleCPUs();
  outcome->remaining = count;
  for (unsigned qid = 0; qid < count; ++qid) queues_.push_back(std::make_shared<RingQueue>(qid, device, entries, payloadCapacity));
  auto report = [outcome](int error) {
    std::lock_guard guard(outcome->lock);
    if (error != 0 && outcome->error == 0) outcome->error = error;
    if (--outcome->remaining == 0) outcome->changed.notify_all();
  };
  try {
    for (auto& queue : queues_)
      threads_.emplace_back([this, queue, report] { RingQueue::run(queue, serve_, report); });
  } catch (...) {
    stop();
    join();
    throw;
  }
  int error;
  {
    std::unique_lock guard(outcome->lock);
    outcome->changed.wait(guard, [&] { return outcome->remaining == 0; });
    error = outcome->error;
  }
  if (error != 0) {
    stop();
    join();
    throw fs_errorForPOSIXError(error);
  }
}

KernelRing::~KernelRing() {
  stop();
  join();
}

void KernelRing::stop() {
  for (auto& queue : queues_) queue->stop();
}

void KernelRing::join() {
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

} // namespace fskit::kernel
