#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ZVXPC {

// One step of a coding path: a field or case name, or an integer for unkeyed positions.
struct CodingKey {
  std::string stringValue;
  std::optional<int> intValue;

  CodingKey(std::string name) : stringValue(std::move(name)) {}
  CodingKey(const char* name) : stringValue(name) {}

  // Quoted, so an empty or odd key still reads clearly inside an error text.
  std::string description() const {
    std::string text(1, '"');
    text.append(stringValue).push_back('"');
    return text;
  }

  bool operator==(const CodingKey& other) const = default;
};

using CodingPath = std::vector<CodingKey>;

inline CodingPath appending(CodingPath path, CodingKey key) {
  path.push_back(std::move(key));
  return path;
}

} // namespace ZVXPC
