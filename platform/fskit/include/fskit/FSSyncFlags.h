#pragma once

#include <cstdint>

namespace fskit {

// How a synchronize request wants to wait.
enum class FSSyncFlags : std::int64_t { wait = 1, noWait = 2, dWait = 4 };

} // namespace fskit
