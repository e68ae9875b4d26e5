/*
 * Checks that a CarryOver keeps a job enqueued to its pool by the current thread and runs it there
 * on run(), instead of leaving it to a worker. A job that is not run, comes second or is meant for
 * another pool goes to the workers. Thread ids recorded by the jobs show where they ran, and
 * promises make the test wait until jobs that use its locals are done.
 */
#include "Gate.h"

#include "concurrency/Spawn.h"
#include "concurrency/Task.h"
#include "concurrency/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace concurrency;

namespace {

// Records the thread that ran each step of a task parked at a gate in between.
struct Steps {
  // A default id belongs to no thread and so stands for a step that has not run yet.
  std::thread::id before;
  std::thread::id after;
  std::promise<void> ended;
};

Task<void> parkedTask(Steps& steps, Gate& gate) {
  steps.before = std::this_thread::get_id();
  co_await gate.park();
  steps.after = std::this_thread::get_id();
  steps.ended.set_value();
}

} // namespace

TEST(CarryOver, StartsAndResumesATaskOnTheCarryingThread) {
  ThreadPool pool(1, "test.carry");
  Steps steps;
  Gate gate;
  auto ended = steps.ended.get_future();
  {
    ThreadPool::CarryOver here(pool);
    spawnDetached([&]() { return parkedTask(steps, gate); }, TaskOptions(pool));
    EXPECT_EQ(steps.before, std::thread::id()) << "kept, not run, until run()";
    here.run();
  }
  EXPECT_EQ(steps.before, std::this_thread::get_id());
  gate.waitParked();

  // The thread that resumes it carries it on, after its own step.
  std::thread resumer([&] {
    ThreadPool::CarryOver resumed(pool);
    // The CarryOver has to exist before the gate opens, or the resumption would go to the pool's
    // worker.
    gate.open();
    EXPECT_EQ(steps.after, std::thread::id());
    resumed.run();
    EXPECT_EQ(steps.after, std::this_thread::get_id());
  });
  resumer.join();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(CarryOver, WhatIsNotRunGoesToThePool) {
  ThreadPool pool(1, "test.carry");
  std::promise<std::thread::id> ranOn;
  {
    ThreadPool::CarryOver unused(pool);
    pool.enqueue([&] { ranOn.set_value(std::this_thread::get_id()); });
  }
  auto thread = ranOn.get_future();
  ASSERT_EQ(thread.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(thread.get(), std::this_thread::get_id());

  // Only the first job is kept, and only for the pool it was made for.
  ThreadPool other(1, "test.other");
  std::atomic<int> onWorkers{0};
  std::promise<void> bothDone;
  std::atomic<int> done{0};
  auto finish = [&] {
    if (++done == 3) bothDone.set_value();
  };
  const auto self = std::this_thread::get_id();
  {
    ThreadPool::CarryOver here(pool);
    for (ThreadPool* target : {&pool, &pool, &other})
      target->enqueue([&, self] {
        // Of three jobs the first for `pool` runs here, the second and the one for `other` on
        // workers, so the count is 2.
        if (std::this_thread::get_id() != self) ++onWorkers;
        finish();
      });
    here.run();
  }
  ASSERT_EQ(bothDone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(onWorkers.load(), 2);
}

TEST(CarryOver, AChainOfJobsIsCutShortAndFinishedByTheWorkers) {
  ThreadPool pool(1, "test.carry");
  constexpr int kChain = 1000;
  std::atomic<int> here{0};
  std::atomic<int> total{0};
  std::promise<void> finished;
  const auto self = std::this_thread::get_id();
  // Each link enqueues the next through a reference to `link` itself, which must therefore live
  // until the last one has run.
  std::function<void()> link = [&] {
    if (std::this_thread::get_id() == self) ++here;
    if (++total == kChain) return finished.set_value();
    pool.enqueue(link);
  };
  {
    ThreadPool::CarryOver carry(pool);
    pool.enqueue(link);
    carry.run();
  }
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // run() goes on past the first link but stops short of 1000, so a long chain cannot hold the
  // calling thread.
  EXPECT_GT(here.load(), 1);
  EXPECT_LT(here.load(), kChain);
}
