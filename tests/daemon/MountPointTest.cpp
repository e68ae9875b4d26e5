/*
 * Sends requests for mount points to a served daemon and checks which names it makes in the
 * volumes directory of a private runtime root, which it refuses, and that a refusal leaves what
 * was there untouched. A request passes two kinds of check: a URL that does not name a direct
 * child of that directory is unsupported, while a good name that is already taken by something
 * unsuitable fails the creation. Tests that change owners or mount a volume need root and skip
 * without it.
 */
#include "DaemonTestSupport.h"

#include "ZVXPC/URL.h"

#include <gtest/gtest.h>

#include "../fskitd/SilentVolume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

namespace daemontest {
namespace {

namespace fs = std::filesystem;
using ZVXPC::URL;
using Error = Protocol::CreateMountPoint::Error;

class MountPointTest : public ::testing::Test {
protected:
  auto create(const URL& url, std::uint32_t user = 501, std::uint32_t group = 20) {
    return daemon_.send(Protocol::CreateMountPoint::path, Protocol::CreateMountPoint::Message{url, user, group});
  }
  URL volume(const std::string& relative) { return URL::fileURL((root_.volumes() / relative).string()); }
  // Looks at errors only; lines of another level are looked up in capture_ directly.
  bool logged(const std::string& line) const { return capture_.contains("daemon", oslog::Level::error, line); }

  oslog::ScopedLogCapture capture_;
  RuntimeRoot root_;
  // Declared last, so it starts after the log capture and the root exist and stops before either
  // goes. The tool path leads nowhere, as no test here makes a device.
  ServedDaemon daemon_{root_, "/nonexistent/hdiutil", trustingEnvironment(root_)};
};

// The second round finds the directory the first one made, already owned by 501 and 20, and must
// succeed without changing that.
TEST_F(MountPointTest, MakesADirectoryOwnedByTheGivenUserAndGroupAndARepeatSucceeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (int round = 0; round < 2; ++round) {
    auto made = create(volume("Data"));
    ASSERT_TRUE(made.isSuccess()) << round;
    struct stat info {};
    ASSERT_EQ(::lstat((root_.volumes() / "Data").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, 501u);
    EXPECT_EQ(info.st_gid, 20u);
  }
  EXPECT_TRUE(capture_.contains("daemon", oslog::Level::info, "Create mount point " + (root_.volumes() / "Data").string()));
  // A trailing slash names the same directory.
  EXPECT_TRUE(create(URL::fileURL((root_.volumes() / "Data").string() + "/")).isSuccess());
}

TEST_F(MountPointTest, OnlyADirectChildOfTheVolumesDirectoryIsAccepted) {
  const std::string volumes = root_.volumes().string();
  // The directory itself, a grandchild, the two dot names and two paths outside it. For "a/b" the
  // check further down also makes sure that the parent "a" was not created on the way.
  for (const std::string& path : {volumes, volumes + "/a/b", volumes + "/..", volumes + "/.",
                                  (root_.path() / "elsewhere").string(), std::string("/private/tmp/x")}) {
    auto refused = create(URL::fileURL(path));
    ASSERT_TRUE(refused.isFailure()) << path;
    EXPECT_EQ(refused.error(), Error::unsupportedMountPoint) << path;
  }
  EXPECT_TRUE(logged("Mount point is not in /Volumes"));
  EXPECT_FALSE(fs::exists(root_.volumes() / "a"));
  EXPECT_FALSE(fs::exists(root_.path() / "elsewhere"));

  // The path would be accepted in a file URL, so the scheme alone causes this refusal, which has
  // its own log line.
  auto other = create(*URL::parse("https://example.com" + volumes + "/Data"));
  ASSERT_TRUE(other.isFailure());
  EXPECT_EQ(other.error(), Error::unsupportedMountPoint);
  EXPECT_TRUE(logged("Mount point is not a file URL"));
  EXPECT_FALSE(fs::exists(root_.volumes() / "Data"));
}

TEST_F(MountPointTest, ARegularFileInTheWayFailsTheCreation) {
  fs::create_directories(root_.volumes());
  std::ofstream(root_.volumes() / "Data") << "file";
  auto refused = create(volume("Data"));
  ASSERT_TRUE(refused.isFailure());
  // Not unsupportedMountPoint: the name itself is acceptable, and only what already stands there
  // prevents the directory.
  EXPECT_EQ(refused.error(), Error::creatingMountPointFailed);
  EXPECT_TRUE(logged("Failed to create mount point: " + (root_.volumes() / "Data").string() + ": File exists"));
  EXPECT_TRUE(fs::is_regular_file(root_.volumes() / "Data"));
}

// Handing an existing directory to the requester would give them everything in it. Here user 501
// asks for one that belongs to 777: owner, group and content must stay as they are.
TEST_F(MountPointTest, AnExistingDirectoryOfAnotherOwnerIsNeverHandedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path taken = root_.volumes() / "Taken";
  fs::create_directories(taken);
  std::ofstream(taken / "entry") << "kept";
  ASSERT_EQ(::chown(taken.c_str(), 777, 777), 0);

  auto refused = create(volume("Taken"), 501, 20);
  ASSERT_TRUE(refused.isFailure());
  EXPECT_EQ(refused.error(), Error::creatingMountPointFailed);
  EXPECT_TRUE(logged("Mount point " + taken.string() + " already exists and belongs to user 777"));
  struct stat info {};
  ASSERT_EQ(::lstat(taken.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 777u);
  EXPECT_EQ(info.st_gid, 777u);
  EXPECT_TRUE(fs::exists(taken / "entry"));

  // Its own owner may have it again.
  EXPECT_TRUE(create(volume("Taken"), 777, 777).isSuccess());
}

// The link leads to a directory, so a daemon that followed it would find something usable and
// could give a place outside the volumes directory to the user.
TEST_F(MountPointTest, ASymbolicLinkIsNeitherFollowedNorReplaced) {
  fs::create_directories(root_.volumes());
  fs::create_directories(root_.path() / "target");
  fs::create_directory_symlink(root_.path() / "target", root_.volumes() / "Link");
  auto refused = create(volume("Link"));
  ASSERT_TRUE(refused.isFailure());
  EXPECT_EQ(refused.error(), Error::creatingMountPointFailed);
  struct stat info {};
  ASSERT_EQ(::stat((root_.path() / "target").c_str(), &info), 0);
  // The target still belongs to the user running the test; an ownership change through the link
  // would have made it 501.
  EXPECT_EQ(info.st_uid, ::geteuid());
}

// A name a volume is mounted on is refused without a look inside it: its server may never
// answer, and the request would wait with it.
TEST_F(MountPointTest, ANameAVolumeIsMountedOnIsRefusedWithoutALookInside) {
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "needs root and /dev/fuse";
  const fs::path busy = root_.volumes() / "Busy";
  fs::create_directories(busy);
  // The volume is set to 30 seconds and the wait below to 20, so a request stuck on the volume is
  // reported before the volume's end could release it.
  fskitdtest::SilentVolume silent(busy, 501, 20, std::chrono::seconds(30));
  ASSERT_TRUE(silent);
  // Runs on a thread of its own so that a request that hangs fails the wait instead of stopping
  // the test. The future's destructor still waits for the request, and as it is declared after the
  // volume, it does so while the volume exists.
  auto refused = std::async(std::launch::async, [&] { return create(volume("Busy")); });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the request waits on the volume";
  auto answer = refused.get();
  ASSERT_TRUE(answer.isFailure());
  EXPECT_EQ(answer.error(), Error::creatingMountPointFailed);
  EXPECT_TRUE(logged("Mount point " + busy.string() + " is already mounted"));
  // Shows that the refusal came while the volume was still silent, and not because it had gone.
  EXPECT_FALSE(silent.ended());
}

} // namespace
} // namespace daemontest
