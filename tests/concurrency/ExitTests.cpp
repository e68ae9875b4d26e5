/*
 * Starts a helper program again and again and fails if it crashes, exits with a nonzero code or
 * prints a runtime error. runChild() returns the wait status together with the child's stderr, so
 * that a failure can show it. Twenty runs give a race at exit more chances to appear.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Outcome {
  // Stays -1 if no child was started, which WIFEXITED rejects.
  int status = -1;
  std::string errors;
};

Outcome runChild(const char* path) {
  Outcome outcome;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t count;
    // Reads to the end before waitpid(), or a child with much output would block on a full pipe.
    while ((count = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
      if (count > 0) outcome.errors.append(buffer, static_cast<size_t>(count));
    }
    while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pipeFds[0]);
  return outcome;
}

} // namespace

// Cancelled waits complete on the reactor while the process exits; that must
// never touch what exit has already destroyed (sanitizer builds stop on it).
TEST(ProcessExit, CancelledWaitsPendingAtExitEndCleanly) {
  for (int run = 0; run < 20; ++run) {
    Outcome outcome = runChild(CONCURRENCY_EXIT_CHILD);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "run " << run << ": status " << outcome.status << "\n" << outcome.errors;
    ASSERT_EQ(WEXITSTATUS(outcome.status), 0) << "run " << run << "\n" << outcome.errors;
    // A sanitizer can report an error and still leave the exit code at 0.
    ASSERT_EQ(outcome.errors.find("runtime error"), std::string::npos) << outcome.errors;
  }
}
