/*
 * Asks ProcessFacts about a forked child that is named by pid and pinned by a pidfd. The first
 * test compares the answers with the test's own identity, which the child inherits, then ends the
 * child and expects nothing more to be told. The second covers the child's /proc directory with a
 * volume that never answers and expects the facts all the same, without a wait.
 */
#include "SilentVolume.h"

#include "privileged/ProcFs.h"
#include "privileged/ProcessFacts.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace privileged {
namespace {

constexpr uid_t kNobody = 65534;

// A child that waits to be killed, pinned by a pidfd.
class Child {
public:
  Child() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // pause returns after a handled signal, hence the loop; the child must never run on into the
      // test's code.
      for (;;) ::pause();
    }
    // The pidfd stays with this process even if the number is used again, and it stays open after
    // end() so that an ended process can be asked about.
    pidfd_ = support::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~Child() { end(); }
  void end() {
    // Makes a second call, such as the destructor's, do nothing. It also covers a failed fork:
    // kill with -1 would signal every process it may.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

private:
  pid_t pid_ = -1;
  support::UniqueFd pidfd_;
};

TEST(ProcessFactsTest, TellsAPinnedProcessAndNothingOnceItEnded) {
  Child child;
  ASSERT_GT(child.pidfd(), 0);
  // Copied because end() sets the child's own number to -1, while the queries after it need the
  // old one.
  pid_t pid = child.pid();
  auto credentials = ProcessFacts::credentials(pid, child.pidfd());
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->realUser, ::getuid());
  EXPECT_EQ(credentials->effectiveGroup, ::getegid());
  EXPECT_TRUE(ProcessFacts::groups(pid, child.pidfd()));
  auto executable = ProcessFacts::executablePath(pid, child.pidfd());
  ASSERT_TRUE(executable);
  // The child was forked without an exec, so its executable is that of the test.
  EXPECT_EQ(*executable, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(ProcessFacts::openExecutable(pid, child.pidfd()));
  EXPECT_TRUE(ProcessFacts::alive(child.pidfd()));

  child.end();
  EXPECT_FALSE(ProcessFacts::alive(child.pidfd()));
  EXPECT_FALSE(ProcessFacts::credentials(pid, child.pidfd()));
  EXPECT_FALSE(ProcessFacts::groups(pid, child.pidfd()));
  EXPECT_FALSE(ProcessFacts::executablePath(pid, child.pidfd()));
  EXPECT_FALSE(ProcessFacts::openExecutable(pid, child.pidfd()));
}

TEST(ProcessFactsTest, AVolumeMountedOnAProcessDirectoryNeitherStandsInForItNorStallsAReader) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a FUSE volume";
  EXPECT_TRUE(ProcFs::shared().isPrivate()) << "root gets a procfs of its own";
  Child child;
  // A mount here covers the directory only in this procfs mount; a private procfs still shows the
  // process itself.
  std::filesystem::path directory = "/proc/" + std::to_string(child.pid());
  // Declared after the child and so destroyed first, while the process it covers still exists.
  fskitdtest::SilentVolume silent(directory, kNobody, kNobody, std::chrono::seconds(20));
  ASSERT_TRUE(silent);
  auto started = std::chrono::steady_clock::now();
  auto credentials = ProcessFacts::credentials(child.pid(), child.pidfd());
  auto groups = ProcessFacts::groups(child.pid(), child.pidfd());
  auto executable = ProcessFacts::executablePath(child.pid(), child.pidfd());
  EXPECT_TRUE(credentials);
  EXPECT_TRUE(groups);
  EXPECT_TRUE(executable);
  EXPECT_FALSE(silent.ended()) << "a read waited on the volume";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

} // namespace
} // namespace privileged
