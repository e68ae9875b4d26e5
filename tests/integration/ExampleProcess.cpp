/*
 * Starts an example program as a child process, optionally as another user, and keeps track of it
 * until it ends. The constructor prepares everything the child needs before it forks. From then on
 * running() polls for the end and stores the raw wait status, which wait() and the destructor
 * build on. Standard error goes to a file that errors() reads back, while standard output is
 * dropped.
 */
#include "ExampleProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace roadtest {

ExampleProcess::ExampleProcess(const std::filesystem::path& program, std::vector<std::string> arguments,
                               const std::filesystem::path& frameworks, const std::filesystem::path& errorFile,
                               std::optional<User> user)
    : errorFile_(errorFile) {
  // An inherited LD_LIBRARY_PATH is left out so that the one added below is the only entry.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("LD_LIBRARY_PATH=")) environment.emplace_back(*entry);
  }
  environment.push_back("LD_LIBRARY_PATH=" + frameworks.string());
  arguments.insert(arguments.begin(), program.string());

  // These arrays point into the strings above, which must not change from here on. They are built
  // before the fork because allocating memory in the child is not async-signal-safe.
  std::vector<char*> argv, envp;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int errors = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (errors < 0 || null < 0) throw std::runtime_error("cannot open the standard files of " + program.string());
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(errors, STDERR_FILENO);
    ::dup2(null, STDOUT_FILENO);
    // Groups go first and the user last, since after setuid the process may no longer change its
    // groups.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Saved at once, as the close calls may overwrite errno.
  int forkError = errno;
  ::close(errors);
  ::close(null);
  if (pid_ < 0) throw std::runtime_error("cannot run " + program.string() + ": " + std::strerror(forkError));
}

ExampleProcess::~ExampleProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that it does not stay as a zombie.
    wait(std::chrono::seconds(10));
  }
}

void ExampleProcess::signal(int number) const { ::kill(pid_, number); }

bool ExampleProcess::running() {
  // A child can be reaped only once, so its stored status answers later calls.
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

// Returns nothing on timeout and leaves the child running. Even a timeout of 0 checks once.
std::optional<int> ExampleProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string ExampleProcess::errors() const {
  std::ifstream in(errorFile_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace roadtest
