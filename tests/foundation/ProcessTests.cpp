/*
 * Runs real programs through Process and checks how their end is reported: an exit status
 * unchanged, death by a signal as 128 plus its number, and a failed launch as std::system_error.
 * runShell serves the simple cases and discards standard output, while the last test connects a
 * Pipe that is read while the program runs.
 */
#include "ZVFoundation/Pipe.h"
#include "ZVFoundation/Process.h"

#include "concurrency/BlockOn.h"
#include "concurrency/Spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

using namespace ZVFoundation;
using concurrency::Task;

namespace {

std::int32_t runShell(const std::string& script) {
  Process process;
  process.executablePath = "/bin/sh";
  process.arguments = {"-c", script};
  process.standardOutput = Process::fileHandleForWriting("/dev/null");
  // Capturing process by reference is enough, since blockOn keeps this frame in place until the
  // status has arrived.
  return concurrency::blockOn([&]() -> Task<std::int32_t> {
    auto running = process.run();
    co_return co_await std::move(running);
  });
}

} // namespace

TEST(Process, ReportsExitStatus) {
  EXPECT_EQ(runShell("exit 0"), 0);
  EXPECT_EQ(runShell("exit 3"), 3);
}

TEST(Process, SignalDeathIsNeverSuccess) {
  // On Linux SIGKILL is 9 and SIGTERM is 15, so the two results are 137 and 143.
  EXPECT_EQ(runShell("kill -KILL $$"), 128 + SIGKILL);
  EXPECT_EQ(runShell("kill -TERM $$"), 128 + SIGTERM);
}

// zvdaemon runs its disk-image tool through Process: a descriptor of ours, even one left
// inheritable, must not reach it.
TEST(Process, TheProgramGetsItsStandardStreamsAlone) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // F_DUPFD picks the lowest free number from 50 upwards and leaves close-on-exec off, so a plain
  // exec would pass this descriptor on.
  const int inheritable = ::fcntl(pipeFds[0], F_DUPFD, 50);
  ASSERT_GE(inheritable, 0);
  // The script exits with 1 if the descriptor is visible in the child. Otherwise the second test
  // sets the status, and its 0 shows that standard error is open and that looking under /proc
  // works.
  EXPECT_EQ(runShell("test -e /proc/$$/fd/" + std::to_string(inheritable) + " && exit 1; test -e /proc/$$/fd/2"), 0);
  for (int fd : {pipeFds[0], pipeFds[1], inheritable}) ::close(fd);
}

TEST(Process, LaunchFailureThrowsThePlatformError) {
  Process process;
  process.executablePath = "/nonexistent/tool";
  try {
    concurrency::blockOn([&]() -> Task<std::int32_t> {
      auto running = process.run();
      co_return co_await std::move(running);
    });
    FAIL() << "expected a launch error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

TEST(Process, LargeOutputThroughAPipeDoesNotStall) {
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  auto collect = []() -> Task<std::pair<std::int32_t, std::size_t>> {
    auto pipe = std::make_shared<Pipe>();
    Process process;
    process.executablePath = "/bin/sh";
    process.arguments = {"-c", "head -c " + std::to_string(kSize) + " /dev/zero"};
    process.standardOutput = pipe;
    // The reader has to be started before the status is awaited. The 4 MiB are far more than a
    // pipe holds, so with nobody reading, head would block in its write and never exit.
    auto reader = concurrency::spawn([pipe]() { return pipe->readToEnd(); });
    auto running = process.run();
    std::int32_t status = co_await std::move(running);
    auto read = reader.value();
    Data output = co_await read;
    co_return std::make_pair(status, output.size());
  };
  auto [status, size] = concurrency::blockOn(collect);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(size, kSize);
}
