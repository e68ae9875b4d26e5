/*
 * Gives each mount test a fresh temporary directory with a backing and a mount directory, and
 * takes both down again. SetUp acquires things in a fixed order: the check for /dev/fuse, then for
 * ring runs the machine-wide lock and the kernel parameter, then the directories. TearDown ends
 * the host first, then puts the parameter back, drops the lock and deletes the files. It also runs
 * after a skipped or failed SetUp, so it relies on root_ and uringBefore_ being empty for steps
 * that were not reached.
 */
#include "MountFixture.h"

#include "FuseConnections.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fskit::testing {

void MountFixture::SetUp() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing: the kernel host cannot mount";
  if (servesThroughRing()) {
    // The lock comes before the parameter is read, or the value saved here could be one that a
    // parallel run had set for itself.
    uringLock_ = lockFuseUring();
    ASSERT_TRUE(uringLock_) << "another test held the enable_uring lock for two minutes";
    uringBefore_ = setFuseUring(true);
    if (!uringBefore_) GTEST_SKIP() << "this kernel serves no FUSE over io_uring (or its parameter cannot be set)";
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "fskit-kernel-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so root_ is taken from pattern only once
  // the directory exists.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  // Other users reach the mount too (the tests that act as another user).
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
  backing_ = root_ / "backing";
  mountPoint_ = root_ / "mnt";
  std::filesystem::create_directory(backing_);
  std::filesystem::create_directory(mountPoint_);
}

void MountFixture::TearDown() {
  // A failed test may have left files open or requests waiting on its own mount: ended
  // first, they fail instead of holding this process in the kernel at its exit.
  if (HasFailure() && !root_.empty()) testsupport::abortFuseConnections(root_);
  host_.reset();
  // Restored while the lock is still held; the next holder then reads the machine's own value.
  if (uringBefore_) setFuseUring(*uringBefore_);
  uringLock_.reset();
  if (root_.empty()) return;
  // Mounts can be stacked on one point, so this detaches until none is listed.
  while (isMounted(mountPoint_.string())) {
    ADD_FAILURE() << "Mount left behind on " << mountPoint_;
    if (::umount2(mountPoint_.c_str(), MNT_DETACH) != 0) break;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

bool MountFixture::servesThroughRing() {
  const char* reader = std::getenv("ORVELFS_KERNEL_READER");
  return reader && std::string(reader) == "ring";
}

std::optional<bool> MountFixture::setFuseUring(bool on) {
  const char* path = "/sys/module/fuse/parameters/enable_uring";
  std::string before;
  {
    std::ifstream current(path);
    if (!std::getline(current, before)) return std::nullopt;
  }
  std::ofstream parameter(path);
  parameter << (on ? "Y" : "N");
  // A refused write shows only when the buffer reaches the kernel, so the stream is tested after
  // the flush.
  parameter.flush();
  if (!parameter) return std::nullopt;
  return before == "Y";
}

support::UniqueFd MountFixture::lockFuseUring() {
  support::UniqueFd lock(::open("/tmp/orvelfs-test-enable-uring.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return lock;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // The returned empty descriptor closes the lock file on the way out; closing is also what
    // releases a lock that was won.
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lock;
}

bool MountFixture::isMounted(const std::string& path) {
  std::ifstream file("/proc/self/mountinfo");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    if (point == path) return true;
  }
  return false;
}

std::size_t MountFixture::threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

} // namespace fskit::testing
