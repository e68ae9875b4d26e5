#include "ZVFoundation/Process.h"

#include "concurrency/Reactor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace ZVFoundation {

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() {
    if (int error = posix_spawn_file_actions_init(&actions))
      throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

} // namespace

std::shared_ptr<UniqueFd> Process::fileHandleForWriting(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), path);
  return std::make_shared<UniqueFd>(std::move(fd));
}

concurrency::Task<std::int32_t> Process::run() {
  SpawnActions spawn;
  int output = -1;
  if (auto* handle = std::get_if<std::shared_ptr<UniqueFd>>(&standardOutput)) output = (*handle)->get();
  if (auto* pipe = std::get_if<std::shared_ptr<Pipe>>(&standardOutput)) output = (*pipe)->writeDescriptor();
  // dup2 clears close-on-exec on the child's copy only.
  if (output >= 0) {
    if (int error = posix_spawn_file_actions_adddup2(&spawn.actions, output, STDOUT_FILENO))
      throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_adddup2");
  }
  // The tool gets its standard streams alone, whatever else of ours is open, close-on-exec or not.
  if (int error = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1))
    throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_addclosefrom_np");

  std::vector<char*> argv;
  argv.push_back(executablePath.data());
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int error = posix_spawn(&pid, executablePath.c_str(), &spawn.actions, nullptr, argv.data(), environ))
    throw std::system_error(error, std::generic_category(), executablePath);

  // Our copy of the pipe's writing end would keep the stream open for ever.
  if (auto* pipe = std::get_if<std::shared_ptr<Pipe>>(&standardOutput)) (*pipe)->closeWriting();

  // The child is ours and not yet reaped, so its pid cannot be reused meanwhile.
  UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd) {
    int error = errno;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(error, std::generic_category(), "pidfd_open");
  }
  auto exited = concurrency::waitForProcessExit(pidfd.get());
  concurrency::ProcessExit exit = co_await std::move(exited);
  co_return exit.signaled ? 128 + exit.status : exit.status;
}

} // namespace ZVFoundation
