#pragma once

#include "fskit/FSResource.h"

#include "support/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace fskit {

// A block device as a resource: a Linux block device (a loop device carrying a
// disk image, for example) opened for reading. Its BSD name is the last
// component of its path ("loop5" for /dev/loop5).
class FSBlockDeviceResource : public FSResource {
public:
  // Opens the block device at `path` read-only. Throws fskit::Error (POSIX
  // domain): the open's error, ENOTBLK for something that is not a block
  // device, or the error of a size query.
  static std::shared_ptr<FSBlockDeviceResource> open(const std::string& path);
  // The same for a device its starter opened and checked: `fd` is that
  // descriptor, `path` only names it.
  static std::shared_ptr<FSBlockDeviceResource> adopt(support::UniqueFd fd, const std::string& path);

  const std::string& bsdName() const noexcept { return bsdName_; }
  // Logical block size and count, physical block size, in bytes and blocks.
  std::uint64_t blockSize() const noexcept { return blockSize_; }
  std::uint64_t blockCount() const noexcept { return blockCount_; }
  std::uint64_t physicalBlockSize() const noexcept { return physicalBlockSize_; }
  bool isWritable() const noexcept { return false; }

  // Reads up to `length` bytes at byte `offset` into `into`; returns how many
  // were read (0 at the end of the device). Throws fskit::Error (POSIX domain).
  virtual std::size_t read(void* into, std::int64_t offset, std::size_t length);

protected:
  // A device whose reads a subclass provides (tests).
  FSBlockDeviceResource(std::string bsdName, std::uint64_t blockSize, std::uint64_t blockCount,
                        std::uint64_t physicalBlockSize);

private:
  FSBlockDeviceResource(support::UniqueFd fd, std::string bsdName, std::uint64_t blockSize, std::uint64_t blockCount,
                        std::uint64_t physicalBlockSize);

  support::UniqueFd fd_;
  std::string bsdName_;
  std::uint64_t blockSize_;
  std::uint64_t blockCount_;
  std::uint64_t physicalBlockSize_;
};

} // namespace fskit
