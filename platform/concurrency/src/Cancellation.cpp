/*
 * Reads the current task's stop request; code running outside a task never counts as cancelled.
 */
#include "concurrency/Cancellation.h"

namespace concurrency {

bool isCancelled() noexcept {
  detail::TaskState* task = detail::currentTask();
  return task && task->stop.stop_requested();
}

void checkCancellation() {
  if (isCancelled()) throw CancellationError();
}

} // namespace concurrency
