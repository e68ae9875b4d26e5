#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
  int status = -1;
  std::string errorOutput;
};

// Runs a program to its end and collects its standard error.
Run run(std::vector<std::string> arguments) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  Run result;
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char chunk[512];
  ssize_t count;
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

} // namespace
