// Starts many sleeps and descriptor waits, cancels them all and returns from
// main at once, so their completions race the process's exit.
#include "concurrency/Clock.h"
#include "concurrency/Reactor.h"
#include "concurrency/Spawn.h"
#include "concurrency/TaskHandle.h"

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int main() {
  using namespace concurrency;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 2;
  std::vector<TaskHandle<void>> handles;
  for (int i = 0; i < 200; ++i) {
    handles.push_back(spawn([]() -> Task<void> { co_await sleepFor(std::chrono::seconds(30)); }));
    handles.push_back(spawn([fd = fds[0]]() -> Task<void> { co_await waitReadable(fd); }));
  }
  for (auto& handle : handles) handle.cancel();
  // The descriptors stay open: waits still parked in the reactor refer to them.
  return 0;
}
