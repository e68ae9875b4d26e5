/*
 * Gives the kinds of item fixed 64-bit values, with zero for unknown.
 */
#pragma once

#include <cstdint>

namespace fskit {

enum class FSItemType : std::int64_t {
  unknown = 0,
  file = 1,
  directory = 2,
  symlink = 3,
  fifo = 4,
  characterDevice = 5,
  blockDevice = 6,
  socket = 7,
};

} // namespace fskit
