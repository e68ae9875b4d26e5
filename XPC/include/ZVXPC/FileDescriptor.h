#pragma once

#include "ZVXPC/Coding/CodingKey.h"

#include "xpc/Object.h"

namespace ZVXPC {

// An open descriptor, owned: closed when the value goes unless it was released first.
// In a message it travels as an XPC descriptor object (see XPCCodableWrapper); a decoded
// one is a duplicate that belongs to whoever holds the decoded message.
class FileDescriptor {
public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int rawValue) noexcept : rawValue_(rawValue) {}
  FileDescriptor(FileDescriptor&& other) noexcept : rawValue_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int rawValue() const noexcept { return rawValue_; }
  bool isValid() const noexcept { return rawValue_ >= 0; }
  // Hands the descriptor on; this value no longer closes it.
  int release() noexcept;

  // An XPC descriptor object holding its own duplicate; throws EncodingError when the
  // descriptor is not open.
  xpc::Object encode(const CodingPath& codingPath) const;
  // A new descriptor for the file an XPC descriptor object holds; throws DecodingError for
  // any other object or when no duplicate can be made.
  static FileDescriptor decode(const xpc::Object& object);

private:
  int rawValue_ = -1;
};

} // namespace ZVXPC
