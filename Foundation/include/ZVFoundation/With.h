#pragma once

#include <functional>
#include <utility>

namespace ZVFoundation {

// Takes the value, lets update change it and hands it back. If update throws, the
// value is destroyed and the exception propagates.
template <class T, class Update>
  requires std::invocable<Update&, T&>
T with(T value, Update&& update) {
  std::invoke(update, value);
  return value;
}

// Lets update change the value the pointer designates.
template <class T, class Update>
  requires std::invocable<Update&, T&>
void with(T* pointer, Update&& update) {
  std::invoke(update, *pointer);
}

} // namespace ZVFoundation
