/*
 * Checks which tasks see a task-local value and when a binding ends. One variable with a default
 * is bound through withValue, in nested scopes, in a scope that throws and outside tasks, and is
 * read from group children, spawned tasks and detached tasks. Children and spawned tasks take the
 * bindings in force when they are created and keep them, while detached tasks start with the
 * default. All tests share the variable, so each binding must be gone when its scope ends or the
 * next test would read it.
 */
#include "concurrency/BlockOn.h"
#include "concurrency/DiscardingTaskGroup.h"
#include "concurrency/Spawn.h"
#include "concurrency/TaskGroup.h"
#include "concurrency/TaskLocal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>
#include <string>

using namespace concurrency;

namespace {
TaskLocal<std::string> requestName{"none"};

struct Seen {
  std::string inScope, groupChild, spawned, detached, afterScope, spawnedLater;
};
} // namespace

TEST(TaskLocal, InheritedByChildrenAndSpawnedTasksNotDetachedAndRestoredAfterItsScope) {
  auto seen = blockOn([]() -> Task<Seen> {
    Seen seen;
    // A stand-by handle, so that the one assigned in the inner scope can outlive that scope. Its
    // empty result is not read.
    TaskHandle<std::string> spawnedAfterScope = spawn([]() -> Task<std::string> { co_return ""; });
    co_await requestName.withValue("outer", [&]() -> Task<void> {
      co_await requestName.withValue("inner", [&]() -> Task<void> {
        seen.inScope = requestName.get();
        co_await withTaskGroup<std::string>([&](TaskGroup<std::string>& group) -> Task<void> {
          group.addTask([]() -> Task<std::string> { co_return requestName.get(); });
          auto value = co_await group.next();
          seen.groupChild = value.value_or("");
        });
        seen.spawned = co_await spawn([]() -> Task<std::string> { co_return requestName.get(); }).value();
        seen.detached = co_await spawnDetached([]() -> Task<std::string> { co_return requestName.get(); }).value();
        // Spawned inside the scope, read after it ended: the copy stays.
        spawnedAfterScope = spawn([]() -> Task<std::string> { co_return requestName.get(); });
      });
      // The inner scope has ended and the outer has not, so this reads "outer" and not the
      // default.
      seen.afterScope = requestName.get();
    });
    seen.spawnedLater = co_await spawnedAfterScope.value();
    co_return seen;
  });
  EXPECT_EQ(seen.inScope, "inner");
  EXPECT_EQ(seen.groupChild, "inner");
  EXPECT_EQ(seen.spawned, "inner");
  EXPECT_EQ(seen.detached, "none");
  EXPECT_EQ(seen.afterScope, "outer");
  EXPECT_EQ(seen.spawnedLater, "inner");
  EXPECT_EQ(requestName.get(), "none");
}

TEST(TaskLocal, BindingIsUndoneWhenTheOperationThrows) {
  auto after = blockOn([]() -> Task<std::string> {
    try {
      co_await requestName.withValue("failing", []() -> Task<void> {
        throw std::runtime_error("fails inside the scope");
        co_return;
      });
    } catch (const std::runtime_error&) {
    }
    // Read after the exception has passed through withValue, which must take the binding off on
    // that way out too.
    co_return requestName.get();
  });
  EXPECT_EQ(after, "none");
}

TEST(TaskLocal, SynchronousBindingOutsideATaskIsSeenBySpawnedTasksOnly) {
  std::string spawned = requestName.withValue("thread", [] {
    EXPECT_EQ(requestName.get(), "thread");
    // The spawned task is waited for inside the binding, and its result is handed out through
    // withValue.
    return spawn([]() -> Task<std::string> { co_return requestName.get(); }).wait();
  });
  EXPECT_EQ(spawned, "thread");
  EXPECT_EQ(requestName.get(), "none");
}

TEST(TaskLocal, ChildSeesTheBindingOfWhenItWasAdded) {
  auto values = blockOn([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> values;
    co_await withTaskGroup<std::string>([&](TaskGroup<std::string>& group) -> Task<void> {
      group.addTask([]() -> Task<std::string> { co_return requestName.get(); });
      co_await requestName.withValue("bound", [&]() -> Task<void> {
        // Added inside the scope and collected after it, so this child reports "bound" while the
        // one added before reports "none".
        group.addTask([]() -> Task<std::string> { co_return requestName.get(); });
        co_return;
      });
      for (auto value = co_await group.next(); value; value = co_await group.next()) values.push_back(*value);
    });
    // Children may finish in either order, so the values are sorted before they are compared.
    std::sort(values.begin(), values.end());
    co_return values;
  });
  EXPECT_EQ(values, (std::vector<std::string>{"bound", "none"}));
}
