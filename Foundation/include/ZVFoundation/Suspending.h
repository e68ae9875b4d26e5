#pragma once

#include <utility>

namespace ZVFoundation {

// A type that a body returns when it is itself a coroutine or hands back something
// to await: a body of that kind would suspend while a lock is held.
template <class R>
concept Suspending = requires { typename R::promise_type; } ||
                     requires(R&& r) { std::forward<R>(r).await_ready(); } ||
                     requires(R&& r) { std::forward<R>(r).operator co_await(); } ||
                     requires(R&& r) { operator co_await(std::forward<R>(r)); };

} // namespace ZVFoundation
