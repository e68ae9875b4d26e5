#pragma once

#include "concurrency/Task.h"

#include <sys/types.h>

namespace concurrency {

// Waits on descriptors without blocking a thread: one reactor thread polls
// the descriptors and posts each waiting task back to its executor when its
// descriptor is ready. The caller keeps owning the descriptor and must keep
// it open until the wait has ended.

// Ends when `fd` is readable (or at end of stream, error or hang-up).
// Ends early with CancellationError when the task is or becomes cancelled.
Task<void> waitReadable(int fd);
// Ends when `fd` is writable (or on error or hang-up); cancellable as above.
Task<void> waitWritable(int fd);

// How a child process ended.
struct ProcessExit {
  bool signaled = false; // true: ended by the signal `status`
  int status = 0;        // exit status, or the signal number
};

// Awaits the exit of the child process behind `pidfd` (from pidfd_open or
// clone's CLONE_PIDFD) and reaps it. Ignores cancellation: a child is always
// reaped. Throws std::system_error when the descriptor is not a child's pidfd.
Task<ProcessExit> waitForProcessExit(int pidfd);

} // namespace concurrency
