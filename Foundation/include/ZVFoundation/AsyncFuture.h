#pragma once

#include "ZVFoundation/DispatchTime.h"
#include "ZVFoundation/Protected.h"
#include "ZVFoundation/Result.h"
#include "ZVFoundation/TaskDeferred.h"

#include "concurrency/Cancellation.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Continuation.h"
#include "concurrency/Task.h"
#include "concurrency/TaskHandle.h"
#include "log/FatalError.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ZVFoundation {

// Hands one result from a producer (holding the Promise) to exactly one waiting
// task, once. A wait that ends by deadline or cancellation leaves the future
// without a waiter; a result that comes later is kept for the next wait.
// Misuse (a second resolve, a second waiter, a wait after delivery) is fatal.
//
// E is the failure type (std::exception_ptr: any error; Never: cannot fail).
// Made only by make(); shared by reference.
template <class T, class E = std::exception_ptr>
class AsyncFuture : public std::enable_shared_from_this<AsyncFuture<T, E>> {
public:
  using ResultType = Result<T, E>;
  // What a deadline or a cancellation yields instead: a value, or it throws.
  using OnTimeout = std::function<T()>;

  class Promise {
  public:
    explicit Promise(std::shared_ptr<AsyncFuture> future) : future_(std::move(future)) {}

    // Resolves the future; any thread, never suspends. Resolving twice is fatal.
    void resolveWith(ResultType result) const { future_->resolve(std::move(result)); }
    template <class U = T>
      requires(!std::is_void_v<U>)
    void resolveReturning(U value) const {
      resolveWith(ResultType::success(std::move(value)));
    }
    void resolve() const
      requires std::is_void_v<T>
    {
      resolveWith(ResultType::success());
    }
    template <class F = E>
      requires(!std::is_same_v<F, Never>)
    void resolveThrowing(F error) const {
      resolveWith(ResultType::failure(std::move(error)));
    }

  private:
    std::shared_ptr<AsyncFuture> future_;
  };

  // A new future without result or waiter, and its promise.
  static std::pair<std::shared_ptr<AsyncFuture>, Promise> make() {
    std::shared_ptr<AsyncFuture> future(new AsyncFuture());
    return {future, Promise(future)};
  }

  AsyncFuture(const AsyncFuture&) = delete;
  AsyncFuture& operator=(const AsyncFuture&) = delete;

  // co_await future->value(): the result without a time limit. Cancellation of
  // the waiting task has no effect. A stored result is returned without
  // suspending; otherwise the resolver resumes the waiter on its own executor.
  auto value() {
    class Awaiter {
    public:
      explicit Awaiter(std::shared_ptr<AsyncFuture> future) : future(std::move(future)) {}

      bool await_ready() {
        future->enter(continuation);
        inner.emplace(continuation.operator co_await());
        return inner->await_ready();
      }
      bool await_suspend(std::coroutine_handle<> handle) { return inner->await_suspend(handle); }
      T await_resume() { return inner->await_resume(); }

    private:
      std::shared_ptr<AsyncFuture> future;
      concurrency::Continuation<T> continuation;
      std::optional<typename concurrency::Continuation<T>::Awaiter> inner;
    };
    return Awaiter(this->shared_from_this());
  }

  // The result, or onTimeout's outcome once `deadline` (uptime) passes or the
  // waiting task is cancelled; without onTimeout both end in CancellationError.
  concurrency::Task<T> get(DispatchTime deadline, OnTimeout onTimeout = {}) {
    return getWithTimer(
        [deadline](auto routine) {
          return deferred(deadline, std::nullopt, [routine]() -> concurrency::Task<void> {
            routine();
            co_return;
          });
        },
        std::move(onTimeout));
  }

  // The same with an instant of `clock`, slept on with the tolerance.
  template <class Clock>
  concurrency::Task<T> get(typename Clock::time_point deadline, std::optional<typename Clock::duration> tolerance,
                           Clock clock, OnTimeout onTimeout = {}) {
    return getWithTimer(
        [deadline, tolerance, clock](auto routine) {
          return deferred(deadline, tolerance, clock, std::nullopt, [routine]() -> concurrency::Task<void> {
            routine();
            co_return;
          });
        },
        std::move(onTimeout));
  }

  // For futures without a success value: the waits above.
  auto wait()
    requires std::is_void_v<T>
  {
    return value();
  }
  concurrency::Task<void> wait(DispatchTime deadline, OnTimeout onTimeout = {})
    requires std::is_void_v<T>
  {
    return get(deadline, std::move(onTimeout));
  }
  template <class Clock>
  concurrency::Task<void> wait(typename Clock::time_point deadline,
                               std::optional<typename Clock::duration> tolerance, Clock clock,
                               OnTimeout onTimeout = {})
    requires std::is_void_v<T>
  {
    return get(deadline, tolerance, clock, std::move(onTimeout));
  }

private:
  struct Neutral {};
  struct Waiting {
    concurrency::Continuation<T> continuation;
    std::uint64_t generation; // tells a stale timer from this wait's own
  };
  struct Resolved {
    ResultType result;
  };
  struct Finished {};
  struct State {
    std::variant<Neutral, Waiting, Resolved, Finished> stage;
    std::uint64_t generations = 0;
  };

  AsyncFuture() : state_(State{Neutral{}, 0}) {}

  static void deliver(concurrency::Continuation<T>& continuation, ResultType&& result) {
    if (result.isSuccess()) {
      if constexpr (std::is_void_v<T>) continuation.resume();
      else continuation.resume(std::move(result).get());
      return;
    }
    if constexpr (!std::is_same_v<E, Never>) {
      if constexpr (std::is_same_v<E, std::exception_ptr>) continuation.resumeThrowing(result.error());
      else continuation.resumeThrowing(std::make_exception_ptr(result.error()));
    }
  }

  void resolve(ResultType result) {
    state_.withLock([&](State& state) {
      if (auto* waiting = std::get_if<Waiting>(&state.stage)) {
        auto continuation = std::move(waiting->continuation);
        state.stage = Finished{};
        deliver(continuation, std::move(result));
      } else if (std::holds_alternative<Neutral>(state.stage)) {
        state.stage = Resolved{std::move(result)};
      } else {
        fatalError();
      }
    });
  }

  // Registers `continuation` as the waiter, or resumes it at once with a stored
  // result. Returns the waiter's generation, or nothing when it was resumed.
  std::optional<std::uint64_t> enter(concurrency::Continuation<T>& continuation) {
    return state_.withLock([&](State& state) -> std::optional<std::uint64_t> {
      if (auto* resolved = std::get_if<Resolved>(&state.stage)) {
        ResultType result = std::move(resolved->result);
        state.stage = Finished{};
        deliver(continuation, std::move(result));
        return std::nullopt;
      }
      if (!std::holds_alternative<Neutral>(state.stage)) fatalError();
      std::uint64_t generation = ++state.generations;
      state.stage = Waiting{continuation, generation};
      return generation;
    });
  }

  // Releases the registered waiter with onTimeout's outcome or CancellationError.
  // With a generation, only the wait that armed that timer is released.
  void cancelWaiter(std::optional<std::uint64_t> generation, const OnTimeout& onTimeout) {
    state_.withLock([&](State& state) {
      auto* waiting = std::get_if<Waiting>(&state.stage);
      if (!waiting || (generation && waiting->generation != *generation)) return;
      auto continuation = std::move(waiting->continuation);
      state.stage = Neutral{};
      if (!onTimeout) {
        continuation.resumeThrowing(concurrency::CancellationError());
        return;
      }
      try {
        if constexpr (std::is_void_v<T>) {
          onTimeout();
          continuation.resume();
        } else {
          continuation.resume(onTimeout());
        }
      } catch (...) {
        continuation.resumeThrowing(std::current_exception());
      }
    });
  }

  template <class StartTimer>
  concurrency::Task<T> getWithTimer(StartTimer startTimer, OnTimeout onTimeout) {
    auto self = this->shared_from_this();
    std::optional<concurrency::TaskHandle<void>> timer;
    struct CancelTimer {
      std::optional<concurrency::TaskHandle<void>>& timer;
      ~CancelTimer() {
        if (timer) timer->cancel();
      }
    } cancelTimer{timer};

    // While this call waits, the only registered waiter is its own. Everything
    // awaited below is a named object: g++ 12 mishandles some temporaries of a
    // co_await expression.
    auto wait = [&]() -> concurrency::Task<T> {
      concurrency::Continuation<T> continuation;
      state_.withLock([&](State& state) {
        if (auto* resolved = std::get_if<Resolved>(&state.stage)) {
          ResultType result = std::move(resolved->result);
          state.stage = Finished{};
          deliver(continuation, std::move(result));
          return;
        }
        if (!std::holds_alternative<Neutral>(state.stage)) fatalError();
        std::uint64_t generation = ++state.generations;
        // The timer outlives this call when its cancel comes too late, so it
        // holds the future and its own copy of onTimeout.
        timer.emplace(startTimer([self, generation, onTimeout] { self->cancelWaiter(generation, onTimeout); }));
        state.stage = Waiting{continuation, generation};
      });
      auto resumed = continuation.operator co_await();
      co_return co_await resumed;
    };
    auto onCancel = [self, onTimeout] { self->cancelWaiter(std::nullopt, onTimeout); };
    auto guarded = concurrency::withCancellationHandler(std::move(wait), std::move(onCancel));
    co_return co_await std::move(guarded);
  }

  Protected<State> state_;
};

} // namespace ZVFoundation
