#pragma once

#include <algorithm>
#include <string_view>

namespace support {

// Whether `name` is the BSD-style name of a loop device ("loop" and its
// number), the only devices the system's volumes live on.
inline bool isLoopDeviceName(std::string_view name) {
  constexpr std::string_view prefix = "loop";
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 10 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace support
