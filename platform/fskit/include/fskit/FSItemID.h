#pragma once

#include <cstdint>

namespace fskit {

// An item identifier; three values have a fixed meaning.
using FSItemID = std::uint64_t;

inline constexpr FSItemID FSItemIDInvalid = 0;
inline constexpr FSItemID FSItemIDParentOfRoot = 1;
inline constexpr FSItemID FSItemIDRootDirectory = 2;

} // namespace fskit
