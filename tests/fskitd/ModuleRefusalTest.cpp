// The module mounts as root for whoever zvfskitd checked; run by a user from
// its set-group-ID file it must stop before any service hears from it.
#include "LoopDevice.h"
#include "TestSupport.h"

#include "Common/LaunchServiceParameters.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using xpctest::TestAccount;

// Returns an empty descriptor when any step fails, so the caller needs only one check. The socket
// is non-blocking so that a later accept on an empty queue fails at once instead of waiting for a
// peer.
support::UniqueFd listenOn(const fs::path& path) {
  support::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // bind creates the socket file under the umask, and connecting needs write permission on it.
  // Without the chmod a user's module could be kept out by the file mode, and the silence would
  // prove nothing.
  if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 16) != 0 || ::chmod(path.c_str(), 0666) != 0)
    return {};
  return socket;
}

TEST(ModuleRefusalTest, AUserRunningTheSetGroupIDModuleIsRefusedBeforeAnyServiceHearsOfIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes users and set-group-ID files";
  TestAccount user(TestAccount::Kind::user, "mu");
  TestAccount identity(TestAccount::Kind::group, "mi");
  ASSERT_TRUE(user.valid() && identity.valid());
  orvelfs::testing::LoopDevice loop;
  ASSERT_TRUE(loop);
  xpctest::TemporaryDirectory directory;
  fs::path root = fs::canonical(directory.path());
  // The unprivileged user must be able to search this directory to reach the module, the sockets
  // and the mount point.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  fs::path mach = root / "mach";
  fs::create_directory(mach);
  support::UniqueFd daemon = listenOn(mach / ZVCommon::LaunchServiceParameters::kDaemonMachService);
  support::UniqueFd broker = listenOn(mach / ZVCommon::LaunchServiceParameters::kBrokerMachService);
  ASSERT_TRUE(daemon && broker);
  fs::path mountPoint = root / "mnt";
  fs::create_directory(mountPoint);
  // Owned by the user, so that the mount point's ownership is no reason to refuse.
  ASSERT_EQ(::chown(mountPoint.c_str(), user.uid(), user.gid()), 0);

  for (const char* built : {ZVFSMODULE_PATH, ZVFSMODULE_LOCAL_PATH}) {
    SCOPED_TRACE(built);
    fs::path module = root / fs::path(built).filename();
    xpctest::installExecutable(built, module, identity.gid());
    int errors[2], status[2];
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(status, O_CLOEXEC), 0);
    support::UniqueFd errorsRead(errors[0]), errorsWrite(errors[1]), statusRead(status[0]), statusWrite(status[1]);
    xpctest::Launch launch;
    launch.user = user.credentials();
    launch.descriptors = {{errorsWrite.get(), 2}, {statusWrite.get(), 3}};
    xpctest::Child child({module.string(), "mount", "--mach-services", mach.string(), "--user",
                          std::to_string(user.uid()), "--status-fd", "3", "--", loop.path(), mountPoint.string()},
                         launch);
    // The test's own write ends must go before the reads below: while one is open, an emptied pipe
    // blocks its reader instead of reporting end of file.
    errorsWrite.reset();
    statusWrite.reset();
    // Waiting before reading works as long as the module's messages fit in the pipe's buffer; a
    // module that filled it would block and never exit.
    EXPECT_NE(child.wait(), 0);
    std::string said;
    char chunk[256];
    for (ssize_t count; (count = ::read(errorsRead.get(), chunk, sizeof chunk)) > 0;)
      said.append(chunk, static_cast<std::size_t>(count));
    // One line; a sanitizer that cannot attach to a set-group-ID process may add its own ("==").
    std::istringstream lines(said);
    std::string first, line;
    std::getline(lines, first);
    EXPECT_EQ(first, module.string() + ": refused: only zvfskitd, as root, starts the file-system module");
    while (std::getline(lines, line))
      EXPECT_TRUE(line.starts_with("==") || line.empty()) << said;
    // Zero is end of file: the module ended without writing a single byte of status.
    EXPECT_EQ(::read(statusRead.get(), chunk, sizeof chunk), 0);
    // A connection stays queued after its peer exits, so looking only now still catches one made
    // at any time during the run.
    for (int listener : {daemon.get(), broker.get()})
      EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a service heard from the module";
  }
}

} // namespace
