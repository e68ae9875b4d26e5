/*
 * Encodes file names as the null-terminated strings that FUSE requests carry. namePart joins a
 * region over the name's own bytes with a shared one-byte region, so the name need not be copied
 * to gain its terminator.
 */
#include "ZVFSModule/RequestPartExtensions.h"

#include <array>
#include <cstddef>
#include <memory>

namespace ZVFSModule {

namespace {

// A name's bytes as a region, sharing FSKit's storage.
class FileNameRegion final : public ZVChannel::DiscontiguousData::Region {
public:
  explicit FileNameRegion(fskit::Data data) : data_(std::move(data)) {}
  std::span<const std::byte> bytes() const override { return data_.bytes(); }

private:
  fskit::Data data_;
};

class NullByteRegion final : public ZVChannel::DiscontiguousData::Region {
public:
  std::span<const std::byte> bytes() const override { return byte_; }

private:
  std::array<std::byte, 1> byte_{std::byte{0}};
};

} // namespace

// One immutable region serves all names; it is created on first use and lives until the program
// ends.
const ZVChannel::DiscontiguousData::RegionRef& nullByte() {
  static const ZVChannel::DiscontiguousData::RegionRef region = std::make_shared<const NullByteRegion>();
  return region;
}

// A null name yields just the terminator, which reads as an empty string. The name ab becomes
// three bytes: 61 62 00.
ZVChannel::Request::Part namePart(const fskit::FSFileNameRef& name) {
  ZVChannel::DiscontiguousData data;
  if (name) data.append(std::make_shared<const FileNameRegion>(name->data()));
  data.append(nullByte());
  return ZVChannel::Request::Part::unmanaged(std::move(data));
}

} // namespace ZVFSModule
