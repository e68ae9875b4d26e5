#pragma once

#include <cstddef>

namespace ZVChannel {

// Something read front to back with a read position.
class Consumable {
public:
  virtual ~Consumable() = default;

  virtual std::ptrdiff_t count() const = 0;
  virtual std::ptrdiff_t consumedCount() const = 0;
  virtual void setConsumedCount(std::ptrdiff_t consumed) = 0;

  // Skips byteCount bytes; throws ConsumableError when fewer remain.
  virtual void consumePart(std::ptrdiff_t byteCount) = 0;

  void reset() { setConsumedCount(0); }
  // Bytes after the read position, never below 0.
  std::ptrdiff_t unconsumedCount() const {
    std::ptrdiff_t left = count() - consumedCount();
    return left < 0 ? 0 : left;
  }
};

} // namespace ZVChannel
