#pragma once

#include "ZVXPC/Coding/CodingKey.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ZVXPC {

// The set of keys a keyed value knows (its field or case names). Making a key from a
// string the set does not know gives nothing; that is what makes decoding strict.
class KeyType {
public:
  KeyType(std::string name, std::vector<std::string> keys) : name_(std::move(name)), keys_(std::move(keys)) {}

  // A key type that takes every string, for values that sort their keys out themselves.
  static KeyType any(std::string name) {
    KeyType type(std::move(name), {});
    type.acceptsAny_ = true;
    return type;
  }

  const std::string& name() const noexcept { return name_; }
  const std::vector<std::string>& keys() const noexcept { return keys_; }

  std::optional<CodingKey> key(std::string_view text) const {
    if (acceptsAny_ || std::find(keys_.begin(), keys_.end(), text) != keys_.end()) return CodingKey(std::string(text));
    return std::nullopt;
  }

private:
  std::string name_;
  std::vector<std::string> keys_;
  bool acceptsAny_ = false;
};

} // namespace ZVXPC
