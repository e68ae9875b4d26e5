/*
 * Builds the FUSE requests sent for file system operations, one function per operation. Each fills
 * in the operation's fixed record, if it has one, and passes it to make with the opcode, the node
 * and the parts. Parts go out in the order listed: the record first, then null-terminated names,
 * then raw data. Records start zeroed, so fields not set here are sent as zero.
 */
#include "ZVFSModule/RequestExtensions.h"

#include "ZVFSModule/RequestPartExtensions.h"

#include <memory>

namespace ZVFSModule::Requests {

namespace {

using ZVChannel::Request;
using Part = ZVChannel::Request::Part;

// FSKit's bytes as a region; the region keeps them alive.
class DataRegion final : public ZVChannel::DiscontiguousData::Region {
public:
  explicit DataRegion(fskit::Data data) : data_(std::move(data)) {}
  std::span<const std::byte> bytes() const override { return data_.bytes(); }

private:
  fskit::Data data_;
};

Request make(std::uint32_t opcode, std::uint64_t node, std::vector<Part> parts = {}) {
  return Request(opcode, node, 0, 0, 0, std::move(parts));
}

} // namespace

// Covers the bytes from lower up to but not including upper. The region shares ownership of the
// data, so the part may outlive the caller's reference.
Part data(const fskit::Data& bytes, std::size_t lower, std::size_t upper) {
  ZVChannel::DiscontiguousData whole{std::make_shared<const DataRegion>(bytes)};
  return Part::unmanaged(whole.slice(static_cast<std::ptrdiff_t>(lower), static_cast<std::ptrdiff_t>(upper)));
}

Request lookup(std::uint64_t directory, const fskit::FSFileNameRef& name) {
  return make(FUSE_LOOKUP, directory, {namePart(name)});
}

// One request can give up many lookups at once: if reclaim returned 3, a single forget with 3
// settles them. Giving up more than were counted would upset the peer's own count.
Request forget(std::uint64_t node, std::uint64_t lookups) {
  fuse_forget_in in{};
  in.nlookup = lookups;
  return make(FUSE_FORGET, node, {record(in)});
}

Request getattr(std::uint64_t node, std::uint64_t fileHandle) {
  fuse_getattr_in in{};
  in.fh = fileHandle;
  return make(FUSE_GETATTR, node, {record(in)});
}

// The caller fills in the whole record, including the mask that says which fields are to change;
// nothing is added here.
Request setattr(std::uint64_t node, const fuse_setattr_in& in) { return make(FUSE_SETATTR, node, {record(in)}); }

Request readlink(std::uint64_t node) { return make(FUSE_READLINK, node); }

Request readdir(std::uint64_t directory, std::uint64_t fileHandle, std::uint64_t cookie, std::uint32_t size) {
  fuse_read_in in{};
  in.fh = fileHandle;
  // A directory offset is an opaque cookie taken from an earlier entry, not a byte position; 0
  // starts from the beginning.
  in.offset = cookie;
  in.size = size;
  return make(FUSE_READDIR, directory, {record(in)});
}

// Creates and opens in one step, so flags are those of an open and mode is that of the new file.
Request create(std::uint64_t directory, const fskit::FSFileNameRef& name, std::uint32_t flags, std::uint32_t mode) {
  fuse_create_in in{};
  in.flags = flags;
  in.mode = mode;
  return make(FUSE_CREATE, directory, {record(in), namePart(name)});
}

Request mkdir(std::uint64_t directory, const fskit::FSFileNameRef& name, std::uint32_t mode) {
  fuse_mkdir_in in{};
  in.mode = mode;
  return make(FUSE_MKDIR, directory, {record(in), namePart(name)});
}

Request mknod(std::uint64_t directory, const fskit::FSFileNameRef& name, std::uint32_t mode, std::uint32_t rdev) {
  fuse_mknod_in in{};
  in.mode = mode;
  // Has a meaning only when mode names a device node.
  in.rdev = rdev;
  return make(FUSE_MKNOD, directory, {record(in), namePart(name)});
}

Request symlink(std::uint64_t directory, const fskit::FSFileNameRef& name, const fskit::FSFileNameRef& contents) {
  // The new link's name comes first and the path it points to second; swapped, the two would still
  // form a valid request.
  return make(FUSE_SYMLINK, directory, {namePart(name), namePart(contents)});
}

// The request is addressed to the directory that receives the new name; the existing file travels
// in the record as oldnodeid.
Request link(std::uint64_t directory, std::uint64_t node, const fskit::FSFileNameRef& name) {
  fuse_link_in in{};
  in.oldnodeid = node;
  return make(FUSE_LINK, directory, {record(in), namePart(name)});
}

Request unlink(std::uint64_t directory, const fskit::FSFileNameRef& name) {
  return make(FUSE_UNLINK, directory, {namePart(name)});
}

Request rmdir(std::uint64_t directory, const fskit::FSFileNameRef& name) {
  return make(FUSE_RMDIR, directory, {namePart(name)});
}

Request rename(std::uint64_t directory, const fskit::FSFileNameRef& name, std::uint64_t newDirectory,
               const fskit::FSFileNameRef& newName, std::uint32_t flags) {
  fuse_rename_in in{};
  in.newdir = newDirectory;
  in.flags = flags;
  // The request's node is the old directory and the new one is in the record. Both names end in a
  // null byte, which is how the receiver finds where the second begins.
  return make(FUSE_RENAME, directory, {record(in), namePart(name), namePart(newName)});
}

Request open(std::uint64_t node, bool directory, std::uint32_t flags) {
  fuse_open_in in{};
  in.flags = flags;
  return make(directory ? FUSE_OPENDIR : FUSE_OPEN, node, {record(in)});
}

// directory has to match the value used at open, since file and directory handles are released by
// different opcodes.
Request release(std::uint64_t node, bool directory, std::uint64_t fileHandle, std::uint32_t flags) {
  fuse_release_in in{};
  in.fh = fileHandle;
  in.flags = flags;
  return make(directory ? FUSE_RELEASEDIR : FUSE_RELEASE, node, {record(in)});
}

Request flush(std::uint64_t node, std::uint64_t fileHandle) {
  fuse_flush_in in{};
  in.fh = fileHandle;
  return make(FUSE_FLUSH, node, {record(in)});
}

Request read(std::uint64_t node, std::uint64_t fileHandle, std::uint64_t offset, std::uint32_t size) {
  fuse_read_in in{};
  in.fh = fileHandle;
  in.offset = offset;
  in.size = size;
  return make(FUSE_READ, node, {record(in)});
}

// offset is the position in the file and from the position in contents. With from 4096 and size
// 1024, bytes 4096 to 5119 of contents are sent. The range must lie within contents, and the
// record's size must equal the length of the data that follows.
Request write(std::uint64_t node, std::uint64_t fileHandle, std::uint64_t offset, const fskit::Data& contents,
              std::size_t from, std::uint32_t size) {
  fuse_write_in in{};
  in.fh = fileHandle;
  in.offset = offset;
  in.size = size;
  return make(FUSE_WRITE, node, {record(in), data(contents, from, from + size)});
}

Request access(std::uint64_t node, std::uint32_t mask) {
  fuse_access_in in{};
  in.mask = mask;
  return make(FUSE_ACCESS, node, {record(in)});
}

// A size of 0 asks for the length of the value instead of its bytes, so a caller can size its
// buffer first.
Request getxattr(std::uint64_t node, const fskit::FSFileNameRef& name, std::uint32_t size) {
  fuse_getxattr_in in{};
  in.size = size;
  return make(FUSE_GETXATTR, node, {record(in), namePart(name)});
}

Request listxattr(std::uint64_t node, std::uint32_t size) {
  // FUSE uses the getxattr record for listing as well; there is no name part, as the request
  // covers all attributes.
  fuse_getxattr_in in{};
  in.size = size;
  return make(FUSE_LISTXATTR, node, {record(in)});
}

Request setxattr(std::uint64_t node, const fskit::FSFileNameRef& name, const fskit::Data& value,
                 std::uint32_t flags) {
  fuse_setxattr_in in{};
  // The value may contain null bytes, so its length is sent in the record. It has to fit in 32
  // bits.
  in.size = static_cast<std::uint32_t>(value.size());
  in.flags = flags;
  return make(FUSE_SETXATTR, node, {record(in), namePart(name), data(value, 0, value.size())});
}

Request removexattr(std::uint64_t node, const fskit::FSFileNameRef& name) {
  return make(FUSE_REMOVEXATTR, node, {namePart(name)});
}

} // namespace ZVFSModule::Requests
