#pragma once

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
  Data() : bytes_(none()) {}
  explicit Data(std::vector<std::byte> bytes)
      : bytes_(std::make_shared<const std::vector<std::byte>>(std::move(bytes))) {}
  explicit Data(std::span<const std::byte> bytes) : Data(std::vector<std::byte>(bytes.begin(), bytes.end())) {}
  explicit Data(std::string_view text) : Data(std::as_bytes(std::span(text.data(), text.size()))) {}

  std::span<const std::byte> bytes() const noexcept { return *bytes_; }
  const std::byte* data() const noexcept { return bytes_->data(); }
  std::size_t size() const noexcept { return bytes_->size(); }
  bool empty() const noexcept { return bytes_->empty(); }
  // The storage itself, for consumers that must keep the bytes alive.
  const std::shared_ptr<const std::vector<std::byte>>& storage() const noexcept { return bytes_; }

  bool operator==(const Data& other) const noexcept {
    return bytes_ == other.bytes_ || *bytes_ == *other.bytes_;
  }

private:
  static const std::shared_ptr<const std::vector<std::byte>>& none() {
    static const auto nothing = std::make_shared<const std::vector<std::byte>>();
    return nothing;
  }

  std::shared_ptr<const std::vector<std::byte>> bytes_;
};

} // namespace fskit
