#pragma once

#include <cstdint>

namespace concurrency {

// Priority of a task. Stored and inherited only: nothing schedules by it.
enum class TaskPriority : std::uint8_t {
  background = 9,
  utility = 17,
  medium = 21,
  userInitiated = 25,
  high = 25,
};

// The current task's priority (medium outside any task).
TaskPriority currentPriority() noexcept;

} // namespace concurrency
