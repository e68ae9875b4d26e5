#pragma once

#include <cstddef>
#include <span>

namespace fskit {

// The buffer a read fills. FSKit owns the memory and keeps it alive until the
// read's reply has been called.
class FSMutableFileDataBuffer {
public:
  explicit FSMutableFileDataBuffer(std::span<std::byte> bytes) : bytes_(bytes) {}

  std::size_t length() const noexcept { return bytes_.size(); }
  std::span<std::byte> mutableBytes() const noexcept { return bytes_; }
  template <class Body> decltype(auto) withMutableBytes(Body&& body) const { return body(bytes_); }

private:
  std::span<std::byte> bytes_;
};

} // namespace fskit
