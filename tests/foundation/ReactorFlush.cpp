#include "concurrency/BlockOn.h"
#include "concurrency/Reactor.h"
#include "concurrency/Task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Timers that a test cancelled complete on the reactor thread a moment later. If
// the process exits first, that completion can run during static destruction, so
// before exit one readiness wait goes through the reactor behind them.
class ReactorFlush : public ::testing::Environment {
public:
  void TearDown() override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    char byte = 1;
    if (::write(fds[1], &byte, 1) == 1) {
      concurrency::blockOn([&]() -> concurrency::Task<void> {
        auto readable = concurrency::waitReadable(fds[0]);
        co_await std::move(readable);
      });
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

[[maybe_unused]] ::testing::Environment* const flush = ::testing::AddGlobalTestEnvironment(new ReactorFlush);

} // namespace
