#pragma once

#include "concurrency/CancellationError.h"
#include "concurrency/TaskState.h"

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace concurrency {

// An unbounded stream of values from any number of producers to one consumer.
// The producers' side is a Continuation: yield() buffers a value (never
// suspends), finish() ends the stream after the buffered values; finish with
// an error makes next() rethrow it once after them (a throwing stream). The stream
// ends "cancelled" when the consuming task is cancelled while it waits in
// next(), or when the stream object is destroyed; buffered values are dropped
// then. onTermination runs once, on the thread that ends the stream.
template <class T> class AsyncStream {
public:
  enum class Termination { finished, cancelled };
  enum class YieldResult { enqueued, terminated };

private:
  struct State {
    std::mutex mutex;
    std::deque<T> buffer;
    bool finished = false;   // no more values come
    std::exception_ptr error; // rethrown once by next() after the buffer
    bool terminated = false; // onTermination has been taken
    Termination reason = Termination::finished;
    std::optional<detail::Resumer> waiter;
    std::function<void(Termination)> onTermination;

    // Ends the stream; runs the handler and wakes the consumer outside the lock.
    void end(Termination reason, bool dropBuffer, std::exception_ptr failure = nullptr) {
      std::function<void(Termination)> handler;
      std::optional<detail::Resumer> wake;
      {
        std::lock_guard lock(mutex);
        if (terminated) return;
        terminated = true;
        finished = true;
        error = std::move(failure);
        this->reason = reason;
        if (dropBuffer) buffer.clear();
        handler = std::move(onTermination);
        onTermination = nullptr;
        wake.swap(waiter);
      }
      if (wake) wake->post();
      if (handler) handler(reason);
    }
  };

public:
  // The producers' handle. Copies share the stream; any thread may use it.
  class Continuation {
  public:
    explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}

    YieldResult yield(T value) const {
      std::optional<detail::Resumer> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) return YieldResult::terminated;
        state_->buffer.push_back(std::move(value));
        wake.swap(state_->waiter);
      }
      if (wake) wake->post();
      return YieldResult::enqueued;
    }
    // The consumer receives what was buffered, then the end. Idempotent.
    void finish() const { state_->end(Termination::finished, false); }
    // The consumer receives what was buffered, then `error`. Ignored once ended.
    void finish(std::exception_ptr error) const { state_->end(Termination::finished, false, std::move(error)); }
    // Called once when the stream ends, however it ends; at once if it has.
    void setOnTermination(std::function<void(Termination)> handler) const {
      Termination reason;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->terminated) {
          state_->onTermination = std::move(handler);
          return;
        }
        reason = state_->reason;
      }
      if (handler) handler(reason);
    }

  private:
    std::shared_ptr<State> state_;
  };

  static std::pair<AsyncStream, Continuation> makeStream() {
    auto state = std::make_shared<State>();
    return {AsyncStream(state), Continuation(state)};
  }

  AsyncStream(AsyncStream&& other) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AsyncStream() { release(); }

  // co_await stream.next(): the next value, or empty once the stream has
  // ended (after rethrowing, once, the error it was finished with). The consumer is resumed on its executor by the producer's yield or
  // finish. Only one consumer may wait at a time.
  auto next() {
    // A user-declared constructor: g++ 12 mishandles aggregate awaiters that
    // own a shared_ptr when they are temporaries of a co_await.
    struct Awaiter {
      explicit Awaiter(std::shared_ptr<State> state) noexcept : state(std::move(state)) {}
      std::shared_ptr<State> state;
      std::optional<std::stop_callback<std::function<void()>>> onCancel{};

      bool await_ready() {
        std::lock_guard lock(state->mutex);
        return !state->buffer.empty() || state->finished;
      }
      bool await_suspend(std::coroutine_handle<> handle) {
        auto resumer = detail::Resumer::current(handle);
        // Registered first: if the task is already cancelled this ends the
        // stream now and the check below sees it.
        if (resumer.task) {
          onCancel.emplace(resumer.task->stop.get_token(),
                           [s = state] { s->end(Termination::cancelled, true); });
        }
        std::lock_guard lock(state->mutex);
        if (!state->buffer.empty() || state->finished) return false;
        state->waiter.emplace(std::move(resumer));
        return true;
      }
      std::optional<T> await_resume() {
        onCancel.reset();
        std::unique_lock lock(state->mutex);
        if (state->buffer.empty()) {
          if (auto error = std::exchange(state->error, nullptr)) {
            lock.unlock();
            std::rethrow_exception(error);
          }
          return std::nullopt;
        }
        T value = std::move(state->buffer.front());
        state->buffer.pop_front();
        return value;
      }
    };
    return Awaiter(state_);
  }

private:
  explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void release() {
    if (state_) state_->end(Termination::cancelled, true);
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

} // namespace concurrency
