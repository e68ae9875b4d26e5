#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace fskit {

// Immutable bytes shared by reference, as FSKit hands data around: copies share
// the storage, so a consumer can keep the bytes alive without copying them.
class Data {
public:
  Data() = default;
  explicit Data(std::vector<std::byte> bytes) {
    auto storage = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
    bytes_ = *storage;
    owner_ = std::move(storage);
  }
  explicit Data(std::span<const std::byte> bytes) : Data(std::vector<std::byte>(bytes.begin(), bytes.end())) {}
  explicit Data(std::string_view text) : Data(std::as_bytes(std::span(text.data(), text.size()))) {}
  // Bytes that `owner` keeps alive, shared as they are: whoever holds a copy
  // holds the owner, which must not change them.
  Data(std::shared_ptr<const void> owner, std::span<const std::byte> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  std::span<const std::byte> bytes() const noexcept { return bytes_; }
  const std::byte* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

  bool operator==(const Data& other) const noexcept {
    return (bytes_.data() == other.bytes_.data() && bytes_.size() == other.bytes_.size()) ||
           std::ranges::equal(bytes_, other.bytes_);
  }

private:
  std::shared_ptr<const void> owner_;
  std::span<const std::byte> bytes_;
};

} // namespace fskit
