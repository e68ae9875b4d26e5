#include "Caller.h"
#include "SilentVolume.h"
#include "../xpc/TestSupport.h"

#include "support/UniqueFd.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace fskit {
namespace {

constexpr uid_t kNobody = 65534;

// A peer whose process directory a volume that never answers covers, as its user may
// mount one there: who it is comes from its pidfd and zvfskitd's own procfs, without
// waiting on that volume.
TEST(CallerTest, AVolumeOverThePeersProcessDirectoryNeitherStallsNorFoolsTheCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a FUSE volume";
  // Killed and reaped however the test ends.
  xpctest::Child child({"/bin/sleep", "600"});
  pid_t pid = child.pid();
  ASSERT_GT(pid, 0);
  support::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  {
    fskitdtest::SilentVolume silent("/proc/" + std::to_string(pid), kNobody, kNobody, std::chrono::seconds(10));
    ASSERT_TRUE(silent);
    auto started = std::chrono::steady_clock::now();
    auto caller = Caller::of(xpc::PeerProcess{pid, ::geteuid(), ::getegid(), pidfd.get()});
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->uid, ::geteuid());
    EXPECT_EQ(caller->gid, ::getgid());
    EXPECT_FALSE(silent.ended()) << "the caller's facts were read through the volume";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

} // namespace
} // namespace fskit
