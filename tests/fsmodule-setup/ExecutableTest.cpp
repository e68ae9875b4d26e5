/*
 * Runs the built module executables as child processes and checks what a caller can observe: exit
 * status, standard error and, for mount, a 32-bit word on a status descriptor. Both tests go
 * through run, which spawns the program, drains its error output and then reaps it. The mount test
 * also owns a pipe whose write end becomes the child's descriptor 3.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
  // Stays -1 when the pipe or the spawn fails, and is -1 after death by a signal, so no expected
  // exit status can match by accident.
  int status = -1;
  std::string errorOutput;
};

// Runs a program to its end and collects its standard error; `descriptor3`,
// when given, becomes the program's descriptor 3.
Run run(std::vector<std::string> arguments, int descriptor3 = -1) {
  int pipeFds[2];
  // Close-on-exec keeps both original ends out of the program; the copies made by dup2 stay open
  // there.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  // Standard error is duplicated first, because the pipe's write end could itself be number 3 and
  // would be overwritten here.
  if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
  std::vector<char*> argv;
  // The pointers refer to the strings' own buffers, so arguments must stay unchanged until the
  // spawn.
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write end has to be closed before reading starts, or the read loop would never
  // see the end of the pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  Run result;
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char chunk[512];
  ssize_t count;
  // Draining comes before waitpid: a program blocked on a full pipe would never exit, and both
  // sides would wait forever.
  while ((count = ::read(pipeFds[0], chunk, sizeof chunk)) > 0)
    result.errorOutput.append(chunk, count);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(ModuleExecutableTest, BothBuildsEnterTheExtensionEntry) {
  for (std::string program : {ZVFSMODULE_PATH, ZVFSMODULE_LOCAL_PATH}) {
    SCOPED_TRACE(program);
    auto usage = run({program});
    EXPECT_EQ(usage.status, 64);
    EXPECT_NE(usage.errorOutput.find("usage: "), std::string::npos) << usage.errorOutput;

    // Neither a device nor a URL, and something that is no block device.
    auto notAResource = run({program, "load", "no resource"});
    EXPECT_EQ(notAResource.status, 1);
    EXPECT_NE(notAResource.errorOutput.find("Opening the resource failed"), std::string::npos);
    auto notABlockDevice = run({program, "load", "/dev/null"});
    EXPECT_EQ(notABlockDevice.status, 1);
    EXPECT_NE(notABlockDevice.errorOutput.find("Opening the resource failed"), std::string::npos);
  }
}

TEST(ModuleExecutableTest, MountReportsItsFailureOnTheStatusDescriptor) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string errorOutput;
    std::optional<std::int32_t> status; // the word on descriptor 3, if one is written
  };
  // Closed here, so closed in the module too (whoever started the test may hold low numbers).
  int closedFd = 100;
  while (::fcntl(closedFd, F_GETFD) >= 0) ++closedFd;
  // With 100 and 101 in use, the search above stops at 102, the first number for which fcntl
  // fails.
  const std::string closed = std::to_string(closedFd);
  const Case cases[] = {
      {"no directory", {"mount", "/dev/null"}, 64, "DIRECTORY is required", std::nullopt},
      {"status descriptor not open", {"mount", "--status-fd", closed, "/dev/null", "/tmp"}, 64,
       "Status descriptor " + closed + " is not open", std::nullopt},
      {"not a block device", {"mount", "--status-fd", "3", "/dev/null", "/tmp"}, 1, "Opening the resource failed",
       ENOTBLK},
      {"not a resource", {"mount", "--status-fd", "3", "--", "no resource", "/tmp"}, 1, "Opening the resource failed",
       EINVAL},
  };
  // Every case gets a status pipe, even those that don't name descriptor 3, so an unexpected word
  // is noticed too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int statusPipe[2];
    ASSERT_EQ(::pipe2(statusPipe, O_CLOEXEC), 0);
    std::vector<std::string> arguments{ZVFSMODULE_PATH};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // The program has ended when run returns. Closing the last write end here then lets the read
    // below return 0 instead of blocking when nothing was written.
    auto result = run(arguments, statusPipe[1]);
    ::close(statusPipe[1]);
    EXPECT_EQ(result.status, c.exitStatus);
    EXPECT_NE(result.errorOutput.find(c.errorOutput), std::string::npos) << result.errorOutput;
    std::int32_t word = 0;
    ssize_t count = ::read(statusPipe[0], &word, sizeof word);
    ::close(statusPipe[0]);
    if (c.status) {
      // The word is an errno value in host byte order; a short read would leave nothing meaningful
      // to compare, so the test stops here.
      ASSERT_EQ(count, static_cast<ssize_t>(sizeof word));
      EXPECT_EQ(word, *c.status);
    } else {
      // Zero bytes means end of pipe: the program exited without reporting a status.
      EXPECT_EQ(count, 0);
    }
  }
}

} // namespace
