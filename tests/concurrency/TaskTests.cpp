/*
 * Checks the basic contract of a task: it starts only when awaited, spawned or given to blockOn,
 * and its value or exception reaches whoever waits for it. Small coroutines at the top supply
 * values, failures, deep nesting and long loops. The tests run them through blockOn from the plain
 * test thread, or spawn them and read the handle more than once. Others check which priority and
 * which thread a task gets.
 */
#include "concurrency/BlockOn.h"
#include "concurrency/Spawn.h"
#include "concurrency/Task.h"
#include "concurrency/TaskPriority.h"
#include "concurrency/ThreadPool.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace concurrency;

namespace {

Task<int> answer() { co_return 42; }

Task<int> sumOfAnswers() {
  int a = co_await answer();
  int b = co_await answer();
  co_return a + b;
}

Task<void> failing() {
  throw std::runtime_error("boom");
  co_return;
}

// Each level awaits the next before it can return, so chain(1000) has 1001 tasks open at once.
// chain(2) gives 1 + (1 + 0) = 2.
Task<int> chain(int depth) {
  if (depth == 0) co_return 0;
  co_return 1 + co_await chain(depth - 1);
}

// A loop of tasks that end without suspending must not grow the stack per turn.
Task<long> manyAwaits(long turns) {
  long sum = 0;
  for (long i = 0; i < turns; ++i) sum += co_await answer();
  co_return sum;
}

} // namespace

TEST(Task, ValuesAndExceptionsReachTheAwaiter) {
  EXPECT_EQ(blockOn(sumOfAnswers()), 84);
  EXPECT_THROW(blockOn(failing()), std::runtime_error);
  EXPECT_EQ(blockOn(chain(1000)), 1000);
  EXPECT_EQ(blockOn(manyAwaits(1'000'000)), 42'000'000);
}

TEST(Task, IsLazyAndDestroyingItUnstartedRunsNothing) {
  bool ran = false;
  {
    // The flag is a parameter because a parameter is kept in the coroutine's frame. A capture
    // would live in the lambda, which is gone after this statement while the task is not.
    auto task = [](bool& flag) -> Task<void> {
      flag = true;
      co_return;
    }(ran);
  }
  EXPECT_FALSE(ran);
}

TEST(Task, SpawnedTaskIsAwaitedByManyAndKeepsItsCaptures) {
  auto text = std::make_shared<std::string>("spawned");
  auto result = blockOn([text]() -> Task<std::string> {
    // The lambda temporary is gone once spawn returns: its captures must live on.
    auto handle = spawn([copy = *text]() -> Task<std::string> { co_return copy; });
    // The same handle is awaited twice, so the first await must leave the value in place for the
    // second.
    auto first = co_await handle.value();
    auto second = co_await handle.value();
    co_return first + "/" + second;
  });
  EXPECT_EQ(result, "spawned/spawned");
}

TEST(Task, SpawnedFailureIsRethrownToEveryAwaiter) {
  auto handle = spawn(failing());
  // The failure is kept with the task, so it is thrown here through an await and once more by the
  // blocking wait below.
  EXPECT_THROW(blockOn([handle]() -> Task<void> { co_await handle.value(); }), std::runtime_error);
  EXPECT_THROW(handle.wait(), std::runtime_error);
}

TEST(Task, PriorityIsInheritedBySpawnButNotByDetached) {
  struct Seen {
    TaskPriority spawned, detached, overridden;
  };
  auto seen = blockOn(
      []() -> Task<Seen> {
        auto spawned = spawn([]() -> Task<TaskPriority> { co_return currentPriority(); });
        auto detached = spawnDetached([]() -> Task<TaskPriority> { co_return currentPriority(); });
        auto overridden = spawn([]() -> Task<TaskPriority> { co_return currentPriority(); }, TaskPriority::background);
        // The awaits run at high priority too, yet each task reports the priority it was given
        // when it was made.
        co_return Seen{co_await spawned.value(), co_await detached.value(), co_await overridden.value()};
      },
      TaskPriority::high);
  EXPECT_EQ(seen.spawned, TaskPriority::high);
  EXPECT_EQ(seen.detached, TaskPriority::medium);
  EXPECT_EQ(seen.overridden, TaskPriority::background);
}

TEST(Task, SpawnOnAGivenExecutorRunsThere) {
  ThreadPool pool(1, "test.pool");
  bool onPool = blockOn([&pool]() -> Task<bool> { co_return pool.isWorkerThread(); }, TaskOptions(pool));
  EXPECT_TRUE(onPool);
}

TEST(Task, MoveOnlyValuesComeOutOfBlockOn) {
  // A unique_ptr cannot be copied, so the value has to be moved at each step from the coroutine to
  // the caller.
  auto value = blockOn([]() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(9); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 9);
}
