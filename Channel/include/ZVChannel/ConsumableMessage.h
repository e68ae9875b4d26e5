#pragma once

#include "ZVChannel/Consumable.h"
#include "ZVChannel/ConsumableError.h"
#include "ZVChannel/DiscontiguousData.h"
#include "ZVChannel/Message.h"

#include "log/FatalError.h"

#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

namespace ZVChannel {

// A received message whose body is read record by record. Reading a record
// copies only that record; a failed read leaves the position where it was.
class ConsumableMessage : public Message, public Consumable {
public:
  explicit ConsumableMessage(DiscontiguousData data) : data_(std::move(data)) {}

  const DiscontiguousData& data() const override { return data_; }
  std::ptrdiff_t count() const override { return data_.count(); }
  std::ptrdiff_t consumedCount() const override { return consumed_; }
  void setConsumedCount(std::ptrdiff_t consumed) override { consumed_ = consumed; }

  void consumePart(std::ptrdiff_t byteCount) override {
    check(byteCount);
    consumed_ += byteCount;
  }

  // Calls body(std::span<const std::byte>) with the next byteCount bytes and
  // moves past them once body returns. If body throws, nothing is consumed.
  template <class Body>
  decltype(auto) consumePart(std::ptrdiff_t byteCount, Body&& body) {
    check(byteCount);
    if (byteCount == 0) return std::forward<Body>(body)(std::span<const std::byte>());
    DiscontiguousData part = data_.slice(consumed_, consumed_ + byteCount);
    return part.withUnsafeBytes([&](std::span<const std::byte> bytes) -> decltype(auto) {
      if constexpr (std::is_void_v<std::invoke_result_t<Body, std::span<const std::byte>>>) {
        std::forward<Body>(body)(bytes);
        consumed_ += byteCount;
      } else {
        decltype(auto) result = std::forward<Body>(body)(bytes);
        consumed_ += byteCount;
        return result;
      }
    });
  }

  // Reads one record of type T, hands a copy to body and moves past it.
  template <class T, class Body>
  decltype(auto) consumePart(Body&& body) {
    static_assert(std::is_trivially_copyable_v<T>);
    check(static_cast<std::ptrdiff_t>(sizeof(T)));
    T record = data_.read<T>(consumed_);
    if constexpr (std::is_void_v<std::invoke_result_t<Body, const T&>>) {
      std::forward<Body>(body)(std::as_const(record));
      consumed_ += static_cast<std::ptrdiff_t>(sizeof(T));
    } else {
      decltype(auto) result = std::forward<Body>(body)(std::as_const(record));
      consumed_ += static_cast<std::ptrdiff_t>(sizeof(T));
      return result;
    }
  }

  // Reads the message's last record; nothing remains to be read afterwards.
  template <class T, class Body>
  decltype(auto) consume(Body&& body) {
    static_assert(std::is_trivially_copyable_v<T>);
    check(static_cast<std::ptrdiff_t>(sizeof(T)));
    T record = data_.read<T>(consumed_);
    consumed_ = count();
    return std::forward<Body>(body)(std::as_const(record));
  }
  template <class T>
  T consume() {
    return consume<T>([](const T& record) { return record; });
  }

  // Hands every unread byte (possibly none) to body; nothing remains afterwards.
  template <class Body>
  decltype(auto) consume(Body&& body) {
    std::ptrdiff_t from = consumed_ > count() ? count() : consumed_;
    DiscontiguousData rest = data_.slice(from);
    consumed_ = count();
    return rest.withUnsafeBytes(std::forward<Body>(body));
  }

private:
  void check(std::ptrdiff_t byteCount) const {
    if (byteCount < 0) fatalError("Fatal error");
    if (unconsumedCount() < byteCount) throw ConsumableError();
  }

  DiscontiguousData data_;
  std::ptrdiff_t consumed_ = 0;
};

} // namespace ZVChannel
