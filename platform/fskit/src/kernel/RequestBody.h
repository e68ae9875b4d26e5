#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace fskit::kernel {

// Reads a request body front to back; every read checks the length first, so
// nothing is taken from beyond what the kernel sent.
class RequestBody {
public:
  explicit RequestBody(std::span<const std::byte> bytes) : bytes_(bytes) {}

  template <class Record> bool take(Record& record) {
    static_assert(std::is_trivially_copyable_v<Record>);
    if (bytes_.size() < sizeof(Record)) return false;
    std::memcpy(&record, bytes_.data(), sizeof(Record));
    bytes_ = bytes_.subspan(sizeof(Record));
    return true;
  }
  // Up to the next zero byte, which must be there.
  std::optional<std::string_view> takeString() {
    const auto* start = reinterpret_cast<const char*>(bytes_.data());
    const void* end = std::memchr(start, 0, bytes_.size());
    if (!end) return std::nullopt;
    std::size_t length = static_cast<const char*>(end) - start;
    bytes_ = bytes_.subspan(length + 1);
    return std::string_view(start, length);
  }
  std::optional<std::span<const std::byte>> takeBytes(std::size_t count) {
    if (bytes_.size() < count) return std::nullopt;
    auto taken = bytes_.first(count);
    bytes_ = bytes_.subspan(count);
    return taken;
  }

private:
  std::span<const std::byte> bytes_;
};

} // namespace fskit::kernel
