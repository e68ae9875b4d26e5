#pragma once

#include <utility>

namespace ZVFoundation {

// Hands a value over unchanged, taking ownership of it.
template <class T>
T send(T value) {
  return value;
}

} // namespace ZVFoundation
