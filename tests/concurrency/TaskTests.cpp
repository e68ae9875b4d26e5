#include "concurrency/BlockOn.h"
#include "concurrency/Continuation.h"
#include "concurrency/Spawn.h"
#include "concurrency/Task.h"

#include <gtest/gtest.h>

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

} // namespace

TEST(Task, ValuesAndExceptionsReachTheAwaiter) {
  EXPECT_EQ(blockOn(sumOfAnswers()), 84);
  EXPECT_THROW(blockOn(failing()), std::runtime_error);
}

TEST(Task, SpawnedTaskValueIsAwaited) {
  auto result = blockOn([]() -> Task<std::string> {
    auto handle = spawn([]() -> Task<std::string> { co_return "spawned"; });
    co_return co_await handle.value();
  });
  EXPECT_EQ(result, "spawned");
}
