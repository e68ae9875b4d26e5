#include "ModuleProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

extern char** environ;

namespace fskit {

namespace {

constexpr int kStatusDescriptor = 3;

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

std::unique_ptr<ModuleProcess> ModuleProcess::start(const std::vector<std::string>& arguments,
                                                    const std::vector<int>& inherited) {
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Ours, less what socket activation handed to this process alone.
  std::vector<char*> envp;
  for (char** variable = environ; *variable; ++variable) {
    std::string_view text(*variable);
    if (!text.starts_with("LISTEN_")) envp.push_back(*variable);
  }
  envp.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throwErrno("pipe2");
  support::UniqueFd reading(pipeFds[0]);
  support::UniqueFd writing(pipeFds[1]);

  // Only async-signal-safe calls between fork and exec: this process has threads.
  pid_t pid = ::fork();
  if (pid < 0) throwErrno("fork");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The only descriptors the module inherits beyond the standard ones. Each
    // is first moved above the targets, so that none overwrites another.
    constexpr int kAbove = 64;
    int status = ::fcntl(writing.get(), F_DUPFD_CLOEXEC, kAbove);
    if (status < 0) ::_exit(127);
    int moved[16];
    if (inherited.size() > std::size(moved)) ::_exit(127);
    for (std::size_t i = 0; i < inherited.size(); ++i) {
      moved[i] = ::fcntl(inherited[i], F_DUPFD_CLOEXEC, kAbove);
      if (moved[i] < 0) ::_exit(127);
    }
    if (::dup2(status, kStatusDescriptor) != kStatusDescriptor) ::_exit(127);
    for (std::size_t i = 0; i < inherited.size(); ++i) {
      int target = kStatusDescriptor + 1 + static_cast<int>(i);
      if (::dup2(moved[i], target) != target) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  writing.reset();
  support::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::system_error(error, std::generic_category(), "pidfd_open");
  }
  return std::unique_ptr<ModuleProcess>(new ModuleProcess(pid, std::move(pidfd), std::move(reading)));
}

ModuleProcess::~ModuleProcess() {
  if (reaped_) return;
  kill();
  wait();
}

ModuleProcess::Read ModuleProcess::readWhole(char* into, std::size_t size,
                                             std::chrono::steady_clock::time_point deadline) {
  std::size_t received = 0;
  while (received < size) {
    // Rounded up: a remainder under a millisecond is still time left, not an end.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::timedOut;
    pollfd ready{status_.get(), POLLIN, 0};
    int count = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Read::closed;
    if (count == 0) continue;
    ssize_t read = ::read(status_.get(), into + received, size - received);
    if (read < 0 && errno == EINTR) continue;
    // Closed (or failed) before the whole of it: the module ended without a status.
    if (read <= 0) return Read::closed;
    received += static_cast<std::size_t>(read);
  }
  return Read::whole;
}

ModuleProcess::Status ModuleProcess::awaitStatus(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::int32_t word = 0;
  Read read = readWhole(reinterpret_cast<char*>(&word), sizeof word, deadline);
  if (read != Read::whole) return {read == Read::timedOut ? Status::Kind::timedOut : Status::Kind::ended};
  if (word != 0) {
    status_.reset();
    return {Status::Kind::reported, word};
  }
  std::uint64_t mountId = 0;
  if (readWhole(reinterpret_cast<char*>(&mountId), sizeof mountId, deadline) != Read::whole)
    return {Status::Kind::ended};
  status_.reset();
  return {Status::Kind::reported, 0, mountId};
}

void ModuleProcess::kill() {
  if (!reaped_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

void ModuleProcess::terminate() {
  if (!reaped_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0);
}

bool ModuleProcess::awaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A pidfd reads as ready once its process has ended.
    pollfd ended{pidfd_.get(), POLLIN, 0};
    int count = ::poll(&ended, 1, static_cast<int>(left.count()));
    if (count > 0) return true;
    if (count < 0 && errno != EINTR) return false;
  }
}

std::string ModuleProcess::wait() {
  if (reaped_) return "reaped";
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) return fmt::format("cannot be waited for: {}", std::strerror(errno));
  }
  reaped_ = true;
  if (info.si_code == CLD_EXITED) return fmt::format("exited with status {}", info.si_status);
  endedBySignal_ = true;
  return fmt::format("ended by signal {}", info.si_status);
}

} // namespace fskit
