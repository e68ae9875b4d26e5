/*
 * Owns one descriptor, closing it on destruction or when another is moved in, and converts it to
 * and from an XPC object. A negative value means nothing is owned.
 */
#include "ZVXPC/FileDescriptor.h"

#include "ZVXPC/Coding/DecodingError.h"
#include "ZVXPC/Coding/EncodingError.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace ZVXPC {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (rawValue_ >= 0) ::close(rawValue_);
    rawValue_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (rawValue_ >= 0) ::close(rawValue_);
}

// Leaves -1 behind, so the destructor won't close what the caller now owns.
int FileDescriptor::release() noexcept { return std::exchange(rawValue_, -1); }

xpc::Object FileDescriptor::encode(const CodingPath& codingPath) const {
  if (auto object = xpc::Object::fd(rawValue_)) return *object;
  throw EncodingError::invalidValue(rawValue_, {codingPath, fmt::format("Failed to encode FileDescriptor (rawValue: {})", rawValue_)});
}

FileDescriptor FileDescriptor::decode(const xpc::Object& object) {
  if (object.type() != xpc::Type::fd)
    throw DecodingError::typeMismatch("FileDescriptor",
                                      {{}, fmt::format("Expected encoded type {}", xpc::typeName(xpc::Type::fd))});
  // The result owns this duplicate and closes it independently of the descriptor inside `object`.
  int duplicate = object.dupFd();
  // Never hand on -1 as if it were a descriptor.
  if (duplicate < 0) throw DecodingError::dataCorrupted({{}, "Failed to duplicate FileDescriptor"});
  return FileDescriptor(duplicate);
}

} // namespace ZVXPC
