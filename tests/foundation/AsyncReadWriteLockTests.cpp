/*
 * Runs the read-write lock through scripted scenarios and then checks that misuse ends the
 * process. A scenario is a list of steps that Runner plays in order against one lock, with
 * operations that may wait placed in tasks of their own on a serial executor. After a step the
 * tasks are left to settle, so the queue order follows the script and the lock's status can be
 * compared with exact numbers. Tasks note their own progress in sets that only that executor
 * touches, which shows who was really granted and not just what the lock reports.
 */
#include "AsyncTestSupport.h"

#include "ZVFoundation/AsyncReadWriteLock.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace ZVFoundation;
using concurrency::Task;
using foundationtest::SerialTasks;
using Mode = AsyncReadWriteLock::Mode;

namespace {

// One step of a scenario. Waiting operations (lock, upgrade) run in a task of
// their own named `who`; the others are called directly.
struct Step {
  enum Kind { lock, upgrade, unlock, downgrade, tryLock, tryUpgrade, expect } kind;
  std::string who;
  Mode mode = Mode::reading;
  bool result = false;                 // tryLock / tryUpgrade outcome, upgrade outcome for `expect`
  std::set<std::string> holders = {};  // expect: tasks whose lock call has returned
  std::optional<Mode> heldAs = {};     // expect: mode of the lock
  // May exceed the size of holders, because a hold taken by tryLock has no task name: the try
  // forms expect {"A"} with a count of 2.
  std::int64_t count = 0;              // expect: number of holders
  std::size_t waiting = 0;             // expect: queued contenders
  bool upgradePending = false;         // expect
};

Step lockAs(std::string who, Mode mode) { return {Step::lock, std::move(who), mode}; }
Step upgradeBy(std::string who) { return {Step::upgrade, std::move(who)}; }
Step unlockBy(std::string who) { return {Step::unlock, std::move(who)}; }
Step downgradeBy(std::string who) { return {Step::downgrade, std::move(who)}; }
// Carries no name, as the call is made directly; a later unlockBy("") gives such a hold back.
Step tryLockAs(Mode mode, bool result) { return {Step::tryLock, "", mode, result}; }
Step tryUpgradeGives(bool result) { return {Step::tryUpgrade, "", Mode::reading, result}; }
Step expectState(std::set<std::string> holders, std::optional<Mode> heldAs, std::int64_t count, std::size_t waiting,
                 bool upgradePending = false) {
  Step step{Step::expect, ""};
  step.holders = std::move(holders);
  step.heldAs = heldAs;
  step.count = count;
  step.waiting = waiting;
  step.upgradePending = upgradePending;
  return step;
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // Outcome of upgrade() for each task that finished one, compared after the last step; left
  // empty, it demands that no upgrade finished.
  std::map<std::string, bool> upgradeResults = {};
};

// Plays one scenario and then empties the lock. The lock and the records carry over from step to
// step, so each scenario needs a Runner of its own.
class Runner {
public:
  void run(const Scenario& scenario) {
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE(std::string(scenario.name) + ", step " + std::to_string(i));
      const Step& step = scenario.steps[i];
      switch (step.kind) {
      case Step::lock:
        // The name and mode are copied because the task can stay suspended long after this step is
        // over.
        handles_.push_back(tasks_.start([this, who = step.who, mode = step.mode]() -> Task<void> {
          auto locking = lock_.lock(mode);
          co_await locking;
          // Reached only once the lock is granted; until then the task shows up among the
          // contenders and not in granted_.
          granted_.insert(who);
        }));
        break;
      case Step::upgrade:
        handles_.push_back(tasks_.start([this, who = step.who]() -> Task<void> {
          auto upgrading = lock_.upgrade();
          bool upgraded = co_await upgrading;
          upgrades_[who] = upgraded;
        }));
        break;
      case Step::unlock:
        // Erasing happens on the executor, where the tasks insert their names. An empty name
        // erases nothing, which suits holds taken by tryLock.
        tasks_.executor().sync([&] { granted_.erase(step.who); });
        lock_.unlock();
        break;
      case Step::downgrade: lock_.downgrade(); break;
      case Step::tryLock: EXPECT_EQ(lock_.tryLock(step.mode), step.result); break;
      case Step::tryUpgrade: EXPECT_EQ(lock_.tryUpgrade(), step.result); break;
      case Step::expect: {
        tasks_.settle();
        auto status = lock_.status();
        // Copied on the executor so that the set is not read while a task is changing it.
        std::set<std::string> granted = tasks_.executor().sync([&] { return granted_; });
        EXPECT_EQ(granted, step.holders);
        EXPECT_EQ(status.mode, step.heldAs);
        EXPECT_EQ(status.count, step.count);
        EXPECT_EQ(status.contenders, step.waiting);
        EXPECT_EQ(status.upgradePending, step.upgradePending);
        break;
      }
      }
      // The next step must not start until this one has taken effect. Otherwise two lock steps in
      // a row could queue in either order and the expected grants would not be fixed.
      tasks_.settle();
    }
    // An upgrade still pending at the end has no entry here, which sets it apart from one that
    // gave false.
    auto upgrades = tasks_.executor().sync([&] { return upgrades_; });
    EXPECT_EQ(upgrades, scenario.upgradeResults) << scenario.name;
    // Release whatever the scenario left held so no task stays suspended.
    while (lock_.status().mode) {
      lock_.unlock();
      tasks_.settle();
    }
    for (auto& handle : handles_) foundationtest::awaitHandle(handle);
  }

private:
  // Declared before tasks_ and so destroyed after it, since the tasks' coroutines refer to the
  // lock.
  AsyncReadWriteLock lock_;
  SerialTasks tasks_;
  std::set<std::string> granted_;       // touched on the serial executor only
  std::map<std::string, bool> upgrades_; // likewise
  std::vector<concurrency::TaskHandle<void>> handles_;
};

} // namespace

TEST(AsyncReadWriteLock, Scenarios) {
  // Two rules decide most of the numbers. A reader joins at once while the lock is held for
  // reading, even past a queued writer, but queues while it is held for writing. A release by a
  // writer then grants from the front and stops at a change of mode: with R1, R2, W, R3 queued, R1
  // and R2 enter and two remain, R3 behind W. A pending upgrade is not counted as a contender:
  // with A and B reading and A upgrading, the count is 2 and the queue 0 until B leaves and A
  // holds the lock alone for writing.
  const Scenario scenarios[] = {
      {"new reader joins ahead of a queued writer",
       {lockAs("A", Mode::reading), lockAs("W", Mode::writing), expectState({"A"}, Mode::reading, 1, 1),
        lockAs("B", Mode::reading), expectState({"A", "B"}, Mode::reading, 2, 1), unlockBy("A"),
        expectState({"B"}, Mode::reading, 1, 1), unlockBy("B"), expectState({"W"}, Mode::writing, 1, 0)}},
      {"release of a writer grants the leading readers together",
       {lockAs("X", Mode::writing), lockAs("R1", Mode::reading), lockAs("R2", Mode::reading),
        lockAs("W", Mode::writing), lockAs("R3", Mode::reading), expectState({"X"}, Mode::writing, 1, 4),
        unlockBy("X"), expectState({"R1", "R2"}, Mode::reading, 2, 2), unlockBy("R1"),
        expectState({"R2"}, Mode::reading, 1, 2), unlockBy("R2"), expectState({"W"}, Mode::writing, 1, 1),
        unlockBy("W"), expectState({"R3"}, Mode::reading, 1, 0)}},
      {"a queued writer is granted alone",
       {lockAs("X", Mode::writing), lockAs("W1", Mode::writing), lockAs("R1", Mode::reading), unlockBy("X"),
        expectState({"W1"}, Mode::writing, 1, 1), unlockBy("W1"), expectState({"R1"}, Mode::reading, 1, 0)}},
      {"downgrade admits the readers at the front",
       {lockAs("X", Mode::writing), lockAs("R1", Mode::reading), lockAs("R2", Mode::reading),
        lockAs("W", Mode::writing), downgradeBy("X"), expectState({"X", "R1", "R2"}, Mode::reading, 3, 1)}},
      {"second upgrade fails at once and the other reader's release grants the first",
       {lockAs("A", Mode::reading), lockAs("B", Mode::reading), upgradeBy("A"),
        expectState({"A", "B"}, Mode::reading, 2, 0, true), upgradeBy("B"),
        expectState({"A", "B"}, Mode::reading, 2, 0, true), unlockBy("B"), expectState({"A"}, Mode::writing, 1, 0)},
       {{"A", true}, {"B", false}}},
      {"a sole reader upgrades at once despite queued writers",
       {lockAs("A", Mode::reading), lockAs("W", Mode::writing), upgradeBy("A"),
        expectState({"A"}, Mode::writing, 1, 1), downgradeBy("A"), tryUpgradeGives(true),
        expectState({"A"}, Mode::writing, 1, 1)},
       {{"A", true}}},
      {"try forms",
       {lockAs("A", Mode::reading), lockAs("W", Mode::writing), tryLockAs(Mode::writing, false),
        expectState({"A"}, Mode::reading, 1, 1), tryLockAs(Mode::reading, true),
        expectState({"A"}, Mode::reading, 2, 1), tryUpgradeGives(false), unlockBy(""), unlockBy("A"),
        expectState({"W"}, Mode::writing, 1, 0), tryLockAs(Mode::reading, false)}},
  };
  for (const auto& scenario : scenarios) Runner().run(scenario);
}

TEST(AsyncReadWriteLockDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Releasing a lock that nobody holds.
  EXPECT_DEATH(AsyncReadWriteLock().unlock(), "Illegal lock state");
  // Asking to upgrade a hold that is already for writing is fatal, whereas a reader that cannot
  // upgrade merely gets false.
  EXPECT_DEATH(
      {
        AsyncReadWriteLock lock;
        lock.tryLock(Mode::writing);
        lock.tryUpgrade();
      },
      "Illegal lock state");
  // The waiting form has the same precondition; it needs a coroutine around it because its result
  // is awaited.
  EXPECT_DEATH(
      {
        AsyncReadWriteLock lock;
        lock.tryLock(Mode::writing);
        concurrency::blockOn([&]() -> Task<bool> {
          auto upgrading = lock.upgrade();
          co_return co_await upgrading;
        });
      },
      "Illegal lock state");
  // Only a hold for writing can be downgraded, so a reader's attempt is fatal too.
  EXPECT_DEATH(
      {
        AsyncReadWriteLock lock;
        lock.tryLock(Mode::reading);
        lock.downgrade();
      },
      "Illegal lock state");
}
