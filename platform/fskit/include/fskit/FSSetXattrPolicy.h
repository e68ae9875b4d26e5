#pragma once

#include <cstdint>

namespace fskit {

// What a set of an extended attribute may do. Any raw value may arrive.
enum class FSSetXattrPolicy : std::uint32_t {
  alwaysSet = 0,
  mustCreate = 1,
  mustReplace = 2,
  remove = 3, // delete the attribute
};

} // namespace fskit
