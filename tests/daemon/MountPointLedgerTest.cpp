// What becomes of the names the daemon makes in the volumes directory, without directories.
#include "ZVDaemon/DescriptorBudget.h"
#include "ZVDaemon/MountPointLedger.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ZVDaemon::MountPointLedger;
using ZVDaemon::MountPointRecord;
using Step = MountPointLedger::Step;

constexpr uid_t kUser = 501;

// A requester that still runs: this process, pinned.
ZVDaemon::Requester running() {
  // The descriptor pins the process itself and not just its number, which could be reused. It is
  // shared by the copies of the requester and closed with the last one.
  return {kUser, ::getpid(),
          std::make_shared<const support::UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)))};
}

// The decision needs only the record and two facts passed in: whether the name is still the
// daemon's, and whether something is mounted on it. A running requester keeps the name in either
// mount state. Once it has ended, a mounted name is closed the first time and kept after that, and
// an unmounted one is removed, handed or not. A name that now holds something else is only
// forgotten, never removed.
TEST(MountPointLedger, APassClosesTheNameUnderItsVolumeAndRemovesItOnceNothingIsMounted) {
  MountPointRecord record{"Data", kUser, 20, nullptr, {}, false};
  struct Case {
    const char* what;
    bool requesterRuns;
    bool handed;
    bool ours;
    bool mounted;
    Step step;
  } cases[] = {
      {"its requester runs", true, false, true, true, Step::keep},
      {"its requester runs, nothing mounted", true, false, true, false, Step::keep},
      {"a volume was mounted on it", false, false, true, true, Step::close},
      {"closed under its volume", false, true, true, true, Step::keep},
      {"its volume went", false, true, true, false, Step::remove},
      {"the mount failed", false, false, true, false, Step::remove},
      {"the name holds something else", false, false, false, false, Step::forget},
  };
  for (const auto& c : cases) {
    // A default requester has no process behind it and counts as one that has ended.
    record.requester = c.requesterRuns ? running() : ZVDaemon::Requester{};
    record.handed = c.handed;
    EXPECT_EQ(MountPointLedger::next(record, c.ours, c.mounted), c.step) << c.what;
  }
}

// With a bound of 2, a user who holds no name or one may add another, and with two may not. The
// count is kept for each user, and root is exempt. Taking over an existing name is a separate
// question: it needs the same user and nothing mounted on it.
TEST(MountPointLedger, AUserHasABoundedNumberOfNamesAndTakesOverOnlyTheirOwn) {
  MountPointLedger ledger;
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(ledger.mayAdd(kUser, 2));
    ledger.insert({name, kUser, 20, nullptr, {}, false});
  }
  EXPECT_FALSE(ledger.mayAdd(kUser, 2));
  EXPECT_TRUE(ledger.mayAdd(kUser + 1, 2));
  EXPECT_TRUE(ledger.mayAdd(0, 2)) << "root";
  ledger.erase("a");
  EXPECT_TRUE(ledger.mayAdd(kUser, 2)) << "a name that went counts no more";

  const MountPointRecord& b = *ledger.find("b");
  EXPECT_TRUE(MountPointLedger::mayTakeOver(b, kUser, false));
  EXPECT_FALSE(MountPointLedger::mayTakeOver(b, kUser, true)) << "a volume is mounted on it";
  EXPECT_FALSE(MountPointLedger::mayTakeOver(b, kUser + 1, false)) << "another user's";
}

TEST(DescriptorBudget, VolumesGrowWithTheLimitPastWhatTheDaemonHoldsForItself) {
  using ZVDaemon::DescriptorBudget;
  EXPECT_EQ(DescriptorBudget::volumesFor(DescriptorBudget::kReserved), 0u);
  // rlim_t is unsigned, so for a limit below the reserve an unguarded subtraction would wrap round
  // to a huge count instead of zero.
  EXPECT_EQ(DescriptorBudget::volumesFor(16), 0u);
  const rlim_t perVolume = DescriptorBudget::kPerVolume + DescriptorBudget::kPerConnection;
  EXPECT_EQ(DescriptorBudget::volumesFor(DescriptorBudget::kReserved + 2 * perVolume), 2u);
  // One descriptor short of a third volume still gives 2: a volume counts only when its whole
  // share is there.
  EXPECT_EQ(DescriptorBudget::volumesFor(DescriptorBudget::kReserved + 3 * perVolume - 1), 2u);
  // What an administrator's 1024 leaves is still plenty for a desktop's volumes.
  EXPECT_GE(DescriptorBudget::volumesFor(1024), 100u);
}

// A service started with a soft limit below its hard one takes all it may have.
TEST(DescriptorBudget, RaisesTheSoftLimitToTheHardOne) {
  // Limits belong to a process, so lowering them in a child leaves the other tests alone. The
  // child leaves through _exit and runs none of the test program's exit handlers; its status tells
  // which step failed, with 1 for a limit that was not raised.
  pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 128) ::_exit(2);
    // Only the soft limit goes down. Without privilege a lowered hard limit could not be raised
    // again.
    rlimit lowered{64, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
    rlim_t raised = ZVDaemon::DescriptorBudget::raiseLimit();
    // Read back from the kernel, so that the returned value and the limit in force are both
    // checked.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
    ::_exit(raised == limit.rlim_max && limit.rlim_cur == limit.rlim_max ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
