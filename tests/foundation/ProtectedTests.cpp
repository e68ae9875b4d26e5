/*
 * Tests Protected, whose value is reached inside withLock and given up by unwrap. Runtime tests
 * cover exclusion between threads, a throwing body and access after unwrap. A compile-time test
 * checks that withLock refuses a body returning a coroutine or another awaitable, because such a
 * body can return with work still pending after the lock is gone.
 */
#include "ZVFoundation/Protected.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using ZVFoundation::Protected;

namespace {

// A minimal coroutine type: enough to write a body that would suspend.
struct SuspendingBody {
  struct promise_type {
    SuspendingBody get_return_object() { return {}; }
    // Neither end of the coroutine suspends, so its frame is freed on completion and the return
    // object needs no handle.
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};
// Has the three await functions but no promise_type, so it can be recognised only as an awaitable,
// not as a coroutine's return type.
struct SomeAwaitable {
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  void await_resume() const noexcept {}
};

// Turns a refused call into false instead of a compile error. This works only while withLock
// refuses through its constraints or signature; an assertion inside its body would stop the build.
template <class Body>
concept AcceptedByWithLock = requires(Protected<int>& p, Body body) { p.withLock(body); };

} // namespace

TEST(Protected, RejectsBodiesThatSuspendAtCompileTime) {
  auto synchronous = [](int& v) { return v + 1; };
  auto coroutine = [](int&) -> SuspendingBody { co_return; };
  auto awaitable = [](int&) { return SomeAwaitable{}; };
  static_assert(AcceptedByWithLock<decltype(synchronous)>);
  static_assert(!AcceptedByWithLock<decltype(coroutine)>);
  static_assert(!AcceptedByWithLock<decltype(awaitable)>);
}

TEST(Protected, UnwrapReturnsValueWithEarlierChanges) {
  Protected<std::unique_ptr<std::string>> p(std::make_unique<std::string>("a"));
  p.withLock([](auto& s) { *s += "b"; });
  EXPECT_EQ(*p.unwrap(), "ab");
}

TEST(Protected, FailingBodyKeepsChangesAndReleasesLock) {
  Protected<int> p(1);
  EXPECT_THROW(p.withLock([](int& v) {
    v = 7;
    throw std::runtime_error("body");
  }),
               std::runtime_error);
  // The lock was released: a second section can run and sees the change.
  EXPECT_EQ(p.withLock([](int& v) { return v; }), 7);
}

TEST(Protected, SectionsExcludeEachOther) {
  Protected<long> p(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The increment is a separate read and write, so overlapping sections would lose updates.
      // Four threads with 20000 rounds each must give exactly 80000.
      for (int i = 0; i < 20000; ++i) p.withLock([](long& v) { v = v + 1; });
    });
  // All threads must be done before unwrap, since a later withLock would be fatal.
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.unwrap(), 80000);
}

using ProtectedDeathTest = ::testing::Test;

TEST_F(ProtectedDeathTest, AccessAfterUnwrapIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first unwrap is allowed and the second ends the process. The pattern also requires the
  // message to name the header and a line number.
  EXPECT_DEATH(
      {
        Protected<int> p(1);
        p.unwrap();
        p.unwrap();
      },
      "ZVFoundation/Protected\\.h:[0-9]+: Fatal error: Protected value has been unwrapped");
  EXPECT_DEATH(
      {
        Protected<int> p(1);
        p.unwrap();
        p.withLock([](int&) {});
      },
      "Protected value has been unwrapped");
}
