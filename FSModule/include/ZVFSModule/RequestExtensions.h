#pragma once

#include "ZVChannel/Request.h"
#include "ZVChannel/fuse_wire.h"

#include "fskit/Data.h"
#include "fskit/FSFileName.h"

#include <cstdint>
#include <cstring>

namespace ZVFSModule {

// The FUSE requests the module sends. Every request carries user, group and
// process 0: the module never speaks for the caller. Names travel as the raw
// bytes of the FSKit name followed by one zero byte.
namespace Requests {

// A record as a managed request part.
template <class T> ZVChannel::Request::Part record(const T& value) {
  return ZVChannel::Request::Part::managed<T>([value](T& out) { out = value; });
}

// Bytes FSKit owns, sent without a copy; `lower..upper` selects a slice.
ZVChannel::Request::Part data(const fskit::Data& bytes, std::size_t lower, std::size_t upper);

ZVChannel::Request lookup(std::uint64_t directory, const fskit::FSFileNameRef& name);
ZVChannel::Request forget(std::uint64_t node, std::uint64_t lookups);
ZVChannel::Request getattr(std::uint64_t node, std::uint64_t fileHandle);
ZVChannel::Request setattr(std::uint64_t node, const fuse_setattr_in& in);
ZVChannel::Request readlink(std::uint64_t node);
ZVChannel::Request readdir(std::uint64_t directory, std::uint64_t fileHandle, std::uint64_t cookie,
                           std::uint32_t size);

ZVChannel::Request create(std::uint64_t directory, const fskit::FSFileNameRef& name, std::uint32_t flags,
                          std::uint32_t mode);
ZVChannel::Request mkdir(std::uint64_t directory, const fskit::FSFileNameRef& name, std::uint32_t mode);
ZVChannel::Request mknod(std::uint64_t directory, const fskit::FSFileNameRef& name, std::uint32_t mode,
                         std::uint32_t rdev = 0);
ZVChannel::Request symlink(std::uint64_t directory, const fskit::FSFileNameRef& name,
                           const fskit::FSFileNameRef& contents);
ZVChannel::Request link(std::uint64_t directory, std::uint64_t node, const fskit::FSFileNameRef& name);
ZVChannel::Request unlink(std::uint64_t directory, const fskit::FSFileNameRef& name);
ZVChannel::Request rmdir(std::uint64_t directory, const fskit::FSFileNameRef& name);
// Always the 16-byte record, whatever INIT negotiated.
ZVChannel::Request rename(std::uint64_t directory, const fskit::FSFileNameRef& name, std::uint64_t newDirectory,
                          const fskit::FSFileNameRef& newName, std::uint32_t flags);

ZVChannel::Request open(std::uint64_t node, bool directory, std::uint32_t flags);
ZVChannel::Request release(std::uint64_t node, bool directory, std::uint64_t fileHandle, std::uint32_t flags);
ZVChannel::Request flush(std::uint64_t node, std::uint64_t fileHandle);
ZVChannel::Request read(std::uint64_t node, std::uint64_t fileHandle, std::uint64_t offset, std::uint32_t size);
ZVChannel::Request write(std::uint64_t node, std::uint64_t fileHandle, std::uint64_t offset,
                         const fskit::Data& contents, std::size_t from, std::uint32_t size);

ZVChannel::Request access(std::uint64_t node, std::uint32_t mask);

// GETXATTR and LISTXATTR in their 16-byte form; size 0 asks for the size only.
ZVChannel::Request getxattr(std::uint64_t node, const fskit::FSFileNameRef& name, std::uint32_t size);
ZVChannel::Request listxattr(std::uint64_t node, std::uint32_t size);
ZVChannel::Request setxattr(std::uint64_t node, const fskit::FSFileNameRef& name, const fskit::Data& value,
                            std::uint32_t flags);
ZVChannel::Request removexattr(std::uint64_t node, const fskit::FSFileNameRef& name);

} // namespace Requests

} // namespace ZVFSModule
