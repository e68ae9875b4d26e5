#include "DescriptorCloser.h"

#include "Immortal.h"

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace xpc::detail {

namespace {

class Closer {
public:
  Closer() { std::thread([this] { run(); }).detach(); }

  void add(UniqueFd fd) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(fd));
    }
    wake_.notify_one();
  }

private:
  [[noreturn]] void run() {
    for (;;) {
      UniqueFd fd;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !pending_.empty(); });
        fd = std::move(pending_.front());
        pending_.pop_front();
      }
      // Without a linger time a socket's close returns at once; the sender may set it
      // again meanwhile, which then costs only this thread's time.
      linger off{0, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
      fd.reset();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<UniqueFd> pending_;
};

} // namespace

void closeReceived(UniqueFd fd) noexcept {
  if (!fd) return;
  static Immortal<Closer> closer;
  try {
    closer.get().add(std::move(fd));
  } catch (...) {
    // Out of memory: closing here is better than leaking.
  }
}

} // namespace xpc::detail
