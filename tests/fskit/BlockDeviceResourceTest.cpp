/*
 * Checks FSBlockDeviceResource on a real block device and on paths it must refuse. A temporary
 * file with a known byte pattern backs a loop device, and what is read through the device is
 * compared with the pattern kept in memory. Where no loop device can be attached, the reading test
 * is skipped, while the refusals need none.
 */
#include "fskit/FSBlockDeviceResource.h"

#include "fskit/Error.h"

#include "LoopDevice.h"

#include "support/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fskit {
namespace {

// A temporary file of `size` bytes holding 0, 1, 2, ... (mod 251).
class TemporaryImage {
public:
  explicit TemporaryImage(std::size_t size) {
    // A writable array, since mkostemp replaces the X's in place; path_ is therefore copied only
    // afterwards.
    char pattern[] = "/tmp/fskit-image-XXXXXX";
    fd_.reset(::mkostemp(pattern, O_CLOEXEC));
    if (!fd_) throw std::runtime_error("mkostemp failed");
    path_ = pattern;
    contents_.resize(size);
    // 251 does not divide any block size that is a power of two, so data from the wrong block
    // shows up: byte 512 holds 512 % 251 = 10, not 0.
    for (std::size_t i = 0; i < size; ++i) contents_[i] = static_cast<std::byte>(i % 251);
    if (::write(fd_.get(), contents_.data(), size) != static_cast<ssize_t>(size)) throw std::runtime_error("write");
  }
  ~TemporaryImage() { ::unlink(path_.c_str()); }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  const std::vector<std::byte>& contents() const { return contents_; }

private:
  support::UniqueFd fd_;
  std::string path_;
  std::vector<std::byte> contents_;
};

TEST(BlockDeviceResourceTest, ReadsALoopDevice) {
  TemporaryImage image(64 * 1024);
  // Declared after the image, so it is destroyed first, while the backing file is still open.
  orvelfs::testing::LoopDevice loop(image.fd());
  if (!loop) GTEST_SKIP() << "no loop device could be attached";

  auto device = FSBlockDeviceResource::open(loop.path());
  EXPECT_EQ(device->bsdName(), loop.name());
  EXPECT_GE(device->physicalBlockSize(), 512u);
  EXPECT_GE(device->blockSize(), 512u);
  EXPECT_EQ(device->blockSize() * device->blockCount(), image.contents().size());

  std::vector<std::byte> buffer(100);
  // Offset 1000 is 488 bytes into the second 512-byte sector and the length is 100, so neither is
  // aligned to a block.
  ASSERT_EQ(device->read(buffer.data(), 1000, buffer.size()), buffer.size());
  EXPECT_EQ(0, std::memcmp(buffer.data(), image.contents().data() + 1000, buffer.size()));
  // At the end of the device a read comes back short, then empty.
  EXPECT_EQ(device->read(buffer.data(), 64 * 1024 - 10, buffer.size()), 10u);
  EXPECT_EQ(device->read(buffer.data(), 64 * 1024, buffer.size()), 0u);
  try {
    device->read(buffer.data(), -1, 1);
    ADD_FAILURE() << "a negative offset was read";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), EINVAL);
  }
}

TEST(BlockDeviceResourceTest, RefusesWhatIsNoBlockDevice) {
  TemporaryImage image(4096);
  struct Case {
    std::string path;
    int error;
  };
  // A regular file and a character device both exist but are no block devices, hence ENOTBLK; a
  // missing path reports ENOENT instead.
  for (const auto& c : {Case{image.path(), ENOTBLK}, Case{"/dev/null", ENOTBLK}, Case{"/nonexistent/dev", ENOENT}}) {
    try {
      FSBlockDeviceResource::open(c.path);
      ADD_FAILURE() << c.path << " opened";
    } catch (const Error& error) {
      EXPECT_TRUE(error.isPOSIX());
      EXPECT_EQ(error.code(), c.error) << c.path;
    }
  }
}

} // namespace
} // namespace fskit
