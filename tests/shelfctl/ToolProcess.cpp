/*
 * Spawns the tool with a merged environment and a pipe each for standard output and standard
 * error. The constructor keeps only the read ends; wait() reaps the child first and then empties
 * both pipes. A pid of -1 marks that no child is left to reap, which the destructor relies on.
 */
#include "ToolProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Reads until end of file, which comes only once every write end is closed; a read error other
// than EINTR also ends it, with the text so far.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

} // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment, const std::string& workingDirectory) {
  std::vector<std::string> env;
  // An overridden name is left out here, so it appears once: with HOME given, the inherited
  // "HOME=..." is skipped and the new one added below.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!environment.count(entry.substr(0, entry.find('='))))
      env.push_back(entry);
  }
  for (const auto& [name, value] : environment)
    env.push_back(name + "=" + value);

  std::vector<std::string> args{SHELFCTL_PATH};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of args and env, so neither vector may change before the
  // spawn.
  std::vector<char*> argv, envp;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  // The error comes back as the return value, not through errno.
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0]);
  }
}

// Without an earlier wait(), this blocks until the child exits, so no zombie remains.
ToolProcess::~ToolProcess() {
  if (pid_ > 0)
    wait();
  if (out_ >= 0)
    ::close(out_);
  if (err_ >= 0)
    ::close(err_);
}

ToolProcess::Result ToolProcess::wait() {
  Result result;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = drain(out_);
  result.err = drain(err_);
  return result;
}
