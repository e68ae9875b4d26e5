/*
 * Opens real loop devices through privileged::LoopDevice and compares the outcome with what the
 * kernel says directly. One test sets the reported number, owner and backing file against stat and
 * LOOP_GET_STATUS64; the other passes paths that must be refused and compares the error numbers.
 * Both need root and skip without it.
 */
#include "LoopDevice.h"

#include "privileged/LoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>
#include <sys/sysmacros.h>

namespace privileged {
namespace {

// Gives 0 for a successful open and the error number of a std::system_error otherwise; an
// exception of another type goes through and fails the test.
int openError(const std::string& path) {
  try {
    LoopDevice::open(path, O_RDONLY);
    return 0;
  } catch (const std::system_error& error) {
    return error.code().value();
  }
}

TEST(LoopDeviceTest, OpensALoopDeviceOnceAndTellsWhatIsBoundToIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: loop devices";
  // The full name is needed: inside this namespace plain LoopDevice means the class under test,
  // not the helper that makes a device.
  orvelfs::testing::LoopDevice made(std::vector<std::uint8_t>{'i', 'm', 'a', 'g', 'e'});
  ASSERT_TRUE(made);
  LoopDevice device = LoopDevice::open(made.path(), O_RDWR);
  struct stat node {};
  ASSERT_EQ(::stat(made.path().c_str(), &node), 0);
  EXPECT_EQ(device.number(), node.st_rdev);
  EXPECT_EQ(device.owner(), node.st_uid);
  loop_info64 bound{};
  ASSERT_EQ(::ioctl(device.fd(), LOOP_GET_STATUS64, &bound), 0);
  EXPECT_EQ(device.backingInode(), bound.lo_inode);
  EXPECT_EQ(device.backingDevice(), bound.lo_device);
  // Blocking, and readable as the disk it is.
  EXPECT_EQ(::fcntl(device.fd(), F_GETFL) & O_NONBLOCK, 0);
  char first[5] = {};
  EXPECT_EQ(::pread(device.fd(), first, sizeof first, 0), 5);
  EXPECT_EQ(std::string(first, 5), "image");
}

TEST(LoopDeviceTest, RefusesWhatIsNoBoundLoopDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: loop devices";
  std::string pattern = (std::filesystem::temp_directory_path() / "loop-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path root = pattern;
  orvelfs::testing::LoopDevice made(std::vector<std::uint8_t>{'i', 'm', 'a', 'g', 'e'});
  ASSERT_TRUE(made);
  // The link leads to a device that would open, so ELOOP can only come from the link itself.
  std::filesystem::create_symlink(made.path(), root / "loop99");
  EXPECT_EQ(openError((root / "loop99").string()), ELOOP);
  // The name looks right but the node is a character device, so the node's type has to decide, not
  // its name.
  ASSERT_EQ(::mknod((root / "loop7").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); // /dev/null's number
  EXPECT_EQ(openError((root / "loop7").string()), ENOTBLK);
  EXPECT_EQ(openError("/dev/null"), ENOTBLK);
  // A free number: nothing is bound to it.
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  ASSERT_GE(control, 0);
  int free = ::ioctl(control, LOOP_CTL_GET_FREE);
  ::close(control);
  ASSERT_GE(free, 0);
  EXPECT_EQ(openError("/dev/loop" + std::to_string(free)), ENXIO);
  std::filesystem::remove_all(root);
}

} // namespace
} // namespace privileged
