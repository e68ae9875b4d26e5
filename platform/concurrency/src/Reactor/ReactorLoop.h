#pragma once

#include "concurrency/TaskState.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <coroutine>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace concurrency::detail {

enum class ReadyFor { read, write };

// The reactor thread: an asio io_context that waits on descriptors and
// timers and posts each waiting task back to its executor.
// - Every descriptor has one asio object here, shared by all waits on it,
//   because epoll takes a descriptor once.
// - Sleeps on one clock share one timer descriptor of that clock, armed for
//   the earliest deadline, so any number of sleeps costs two descriptors.
class ReactorLoop {
public:
  static ReactorLoop& shared();
  ReactorLoop();

  // Stops the loop and joins its thread; handlers not yet run are dropped.
  // Runs at exit, before the statics that handlers touch are destroyed.
  void stop() noexcept;

  struct Operation;
  using TimerEntries = std::multimap<std::int64_t, std::shared_ptr<Operation>>;

  // One wait; its state outlives the awaiting frame while the reactor holds it.
  struct Operation : std::enable_shared_from_this<Operation> {
    struct CancelPoster {
      Operation* operation;
      void operator()() const noexcept;
    };
    ReactorLoop* loop = nullptr;
    // A descriptor wait...
    int fd = -1;
    ReadyFor kind = ReadyFor::read;
    // ...or a sleep.
    bool isSleep = false;
    clockid_t clock = CLOCK_MONOTONIC;
    std::int64_t deadline = 0;
    TimerEntries::iterator entry{};

    std::atomic<bool> cancelled{false};
    bool armed = false; // reactor thread only: waiting in asio or in a timer queue
    // The outcome as plain values: the waiter reads it on another thread,
    // possibly while exit destroys asio's error categories.
    bool aborted = false;
    int error = 0;
    std::optional<Resumer> resumer;
    std::optional<std::stop_callback<CancelPoster>> onCancel;
  };

  // Awaitable over one prepared operation. With `cancellable` it ends early
  // with CancellationError when the task is cancelled. Other failures (a
  // descriptor epoll refuses) throw std::system_error.
  struct Wait {
    Wait(std::shared_ptr<Operation> operation, bool cancellable) noexcept
        : operation(std::move(operation)), cancellable(cancellable) {}
    std::shared_ptr<Operation> operation;
    bool cancellable;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume();
  };
  // Ends when `fd` is ready for `kind`.
  Wait wait(int fd, ReadyFor kind, bool cancellable);
  // Ends when `clock` reads `deadline` nanoseconds; always cancellable.
  Wait sleep(clockid_t clock, std::int64_t deadline);

private:
  struct Entry {
    explicit Entry(asio::io_context& context) : descriptor(context) {}
    asio::posix::stream_descriptor descriptor;
    std::size_t users = 0;
  };
  struct TimerQueue {
    TimerQueue(asio::io_context& context, clockid_t clock);
    clockid_t clock;
    asio::posix::stream_descriptor descriptor; // owns the timer descriptor
    TimerEntries entries;
    bool waiting = false;
    std::int64_t armedFor = 0; // 0: disarmed
  };

  void start(const std::shared_ptr<Operation>& operation);
  void arm(const std::shared_ptr<Operation>& operation, Entry& entry);
  void cancel(const std::shared_ptr<Operation>& operation);
  // `error`: 0, an errno value, or operation_aborted for a cancelled wait.
  void finish(const std::shared_ptr<Operation>& operation, int error);
  void release(int fd);
  TimerQueue& timerQueue(clockid_t clock);
  void rearm(TimerQueue& queue);
  void expire(TimerQueue& queue);

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unordered_map<int, std::unique_ptr<Entry>> entries_;            // reactor thread only
  std::map<clockid_t, std::unique_ptr<TimerQueue>> timers_;            // reactor thread only
  std::thread thread_;
};

} // namespace concurrency::detail
