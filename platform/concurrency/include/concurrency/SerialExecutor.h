#pragma once

#include "concurrency/Executor.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

namespace concurrency {

// An ordered queue: jobs run one at a time, in the order they were enqueued,
// on a thread of the target executor (the global pool unless given). A task
// running on it (see runOn) holds it only until it suspends, as an actor does.
// Must outlive every task that runs or resumes on it.
class SerialExecutor final : public Executor {
public:
  explicit SerialExecutor(std::string label, Executor* target = nullptr);
  ~SerialExecutor() override;
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  using Executor::enqueue;
  void enqueue(Job job) override;

  // Enqueues `function` (dispatch-async style).
  void async(std::function<void()> function) { enqueue(std::move(function)); }

  // Runs `function` on this queue and blocks the caller until it has run;
  // returns its value or rethrows its exception. Calling it from this queue
  // would wait for itself: that is a fatal error. It blocks a thread: tasks
  // on the pool this queue runs on should await runOn() instead, or enough
  // blocked workers leave none to run the queue.
  template <class Function> auto sync(Function function) -> std::invoke_result_t<Function&> {
    using R = std::invoke_result_t<Function&>;
    if (isCurrent()) syncOnSelf();
    if constexpr (std::is_void_v<R>) {
      runSync([&] { function(); });
    } else {
      std::optional<R> result;
      runSync([&] { result.emplace(function()); });
      return std::move(*result);
    }
  }

  // True while the calling thread runs one of this queue's jobs. For the main
  // queue, also on the main thread outside any executor's job (main itself).
  bool isCurrent() const noexcept;
  // Ends the process with a fatal error naming `location` unless isCurrent().
  void assertIsolated(std::source_location location = std::source_location::current()) const;

  const std::string& label() const noexcept { return label_; }

private:
  friend SerialExecutor& mainExecutor();
  struct Core;
  [[noreturn]] void syncOnSelf() const;
  void runSync(const std::function<void()>& function);

  std::string label_;
  std::shared_ptr<Core> core_;
  bool isMain_ = false;
};

// The main queue: its jobs run on the process's main thread, while that
// thread is in dispatchMain() or blockOn(). Never destroyed.
SerialExecutor& mainExecutor();

// On the main thread: serves the main queue for good (dispatch_main style).
// On any other thread: parks it for good. Never returns.
[[noreturn]] void dispatchMain();

} // namespace concurrency
