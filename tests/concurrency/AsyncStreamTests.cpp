/*
 * Drives an AsyncStream from both ends: a continuation feeds values and ends the stream, while a
 * task takes them with next(). Each test ends the stream in its own way (finish, cancelling the
 * consumer, dropping the stream, finishing with an error) and then checks what is left for the
 * consumer, the termination handler or a later yield. Consumers capture the stream by reference,
 * so a test waits for them before it returns.
 */
#include "concurrency/AsyncStream.h"
#include "concurrency/BlockOn.h"
#include "concurrency/Spawn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace concurrency;
using namespace std::chrono_literals;

using IntStream = AsyncStream<int>;

TEST(AsyncStream, DeliversInOrderThenEndsAfterFinish) {
  auto [stream, continuation] = IntStream::makeStream();
  std::atomic<int> terminations{0};
  std::atomic<bool> finishedReason{false};
  continuation.setOnTermination([&](IntStream::Termination reason) {
    ++terminations;
    finishedReason = reason == IntStream::Termination::finished;
  });
  auto consumer = spawn([&stream]() -> Task<std::vector<int>> {
    std::vector<int> values;
    // The loop tests the optional and not the number in it, so the first value, 0, does not end
    // it.
    for (auto value = co_await stream.next(); value; value = co_await stream.next()) values.push_back(*value);
    co_return values;
  });
  std::thread producer([continuation] {
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(continuation.yield(i), IntStream::YieldResult::enqueued);
    continuation.finish();
    continuation.finish();
  });
  // Joining first puts both finish() calls before the yield of 99, which therefore has to be
  // refused.
  producer.join();
  EXPECT_EQ(continuation.yield(99), IntStream::YieldResult::terminated);
  auto values = consumer.wait();
  ASSERT_EQ(values.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(values[i], i);
  EXPECT_EQ(terminations.load(), 1);
  EXPECT_TRUE(finishedReason.load());
}

TEST(AsyncStream, CancellingTheWaitingConsumerEndsTheStream) {
  auto [stream, continuation] = IntStream::makeStream();
  // set_value throws on a second call, so the handler may run only once.
  std::promise<IntStream::Termination> ended;
  continuation.setOnTermination([&](IntStream::Termination reason) { ended.set_value(reason); });
  std::atomic<bool> waiting{false};
  auto consumer = spawn([&stream, &waiting]() -> Task<bool> {
    // Raised before next() is called, so the cancel may land just before the wait or during it;
    // the outcome has to be the same.
    waiting = true;
    auto value = co_await stream.next();
    co_return value.has_value();
  });
  while (!waiting) std::this_thread::yield();
  consumer.cancel();
  EXPECT_FALSE(consumer.wait());
  EXPECT_EQ(ended.get_future().get(), IntStream::Termination::cancelled);
  EXPECT_EQ(continuation.yield(1), IntStream::YieldResult::terminated);
}

TEST(AsyncStream, DroppingTheStreamTerminatesIt) {
  auto [stream, continuation] = IntStream::makeStream();
  int calls = 0;
  continuation.setOnTermination([&](IntStream::Termination reason) {
    ++calls;
    EXPECT_EQ(reason, IntStream::Termination::cancelled);
  });
  continuation.yield(1);
  { IntStream dropped = std::move(stream); }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(continuation.yield(2), IntStream::YieldResult::terminated);
  // A handler set after the end runs at once, with the reason it ended.
  continuation.setOnTermination([&](IntStream::Termination reason) {
    ++calls;
    EXPECT_EQ(reason, IntStream::Termination::cancelled);
  });
  EXPECT_EQ(calls, 2);
}

TEST(AsyncStream, FinishingWithAnErrorRethrowsItOnceAfterTheBufferedValues) {
  auto [stream, continuation] = IntStream::makeStream();
  continuation.yield(1);
  continuation.yield(2);
  continuation.finish(std::make_exception_ptr(std::runtime_error("closed")));
  // The stream has already ended with "closed", and this error must not replace it.
  continuation.finish(std::make_exception_ptr(std::logic_error("ignored")));
  auto outcome = blockOn([&stream]() -> Task<std::string> {
    std::string seen;
    try {
      for (auto value = co_await stream.next(); value; value = co_await stream.next()) seen += std::to_string(*value);
    } catch (const std::runtime_error& error) {
      seen += error.what();
    }
    // The throw used up the error, so this next() gives an empty value: "12" + "closed" + "/end".
    auto after = co_await stream.next();
    seen += after ? "more" : "/end";
    co_return seen;
  });
  EXPECT_EQ(outcome, "12closed/end");
}
