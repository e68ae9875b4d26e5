#pragma once

#include "ZVFoundation/Never.h"

#include "concurrency/Task.h"

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace ZVFoundation {

// A success value or a failure. E is the failure type: an error type, std::exception_ptr
// for any error, or Never for an outcome that cannot fail. T may be void.
template <class T, class E = std::exception_ptr>
class Result {
public:
  using Success = T;
  using Failure = E;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static Result success(Stored value = {}) requires std::is_void_v<T> {
    return Result(std::in_place_index<0>, value);
  }
  static Result success(Stored value) requires(!std::is_void_v<T>) {
    return Result(std::in_place_index<0>, std::move(value));
  }
  static Result failure(E error) requires(!std::is_same_v<E, Never>) {
    return Result(std::in_place_index<1>, std::move(error));
  }

  // Awaits operation() (a callable returning a Task) and keeps its value or its
  // failure of type E; with E = std::exception_ptr every error is kept. Any other
  // exception breaks the operation's contract and propagates.
  template <class Operation>
  static concurrency::Task<Result> catching(Operation operation) {
    if constexpr (std::is_same_v<E, Never>) {
      co_return co_await run(operation);
    } else if constexpr (std::is_same_v<E, std::exception_ptr>) {
      try {
        co_return co_await run(operation);
      } catch (...) {
        co_return failure(std::current_exception());
      }
    } else {
      try {
        co_return co_await run(operation);
      } catch (const E& error) {
        co_return failure(error);
      }
    }
  }

  bool isSuccess() const noexcept { return storage_.index() == 0; }
  bool isFailure() const noexcept { return storage_.index() == 1; }

  // The success value, or the failure thrown (rethrown for std::exception_ptr).
  decltype(auto) get() & { check(); return successValue(); }
  decltype(auto) get() const& { check(); return successValue(); }
  auto get() && {
    check();
    if constexpr (std::is_void_v<T>) return;
    else return std::move(std::get<0>(storage_));
  }

  const E& error() const& { return std::get<1>(storage_); }
  E& error() & { return std::get<1>(storage_); }

private:
  template <class Operation>
  static concurrency::Task<Result> run(Operation& operation) {
    if constexpr (std::is_void_v<T>) {
      co_await operation();
      co_return success();
    } else {
      co_return success(co_await operation());
    }
  }

  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> index, V&& value) : storage_(index, std::forward<V>(value)) {}

  void check() const {
    if constexpr (!std::is_same_v<E, Never>) {
      if (storage_.index() == 1) {
        if constexpr (std::is_same_v<E, std::exception_ptr>) std::rethrow_exception(std::get<1>(storage_));
        else throw std::get<1>(storage_);
      }
    }
  }
  decltype(auto) successValue() {
    if constexpr (std::is_void_v<T>) return;
    else return (std::get<0>(storage_));
  }
  decltype(auto) successValue() const {
    if constexpr (std::is_void_v<T>) return;
    else return (std::get<0>(storage_));
  }

  std::variant<Stored, E> storage_;
};

} // namespace ZVFoundation
