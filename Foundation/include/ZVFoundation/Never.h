#pragma once

namespace ZVFoundation {

// The failure type of an operation that cannot fail; it has no values.
struct Never {
  Never() = delete;
};

} // namespace ZVFoundation
