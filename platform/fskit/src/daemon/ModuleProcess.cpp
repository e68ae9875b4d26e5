#include "ModuleProcess.h"

#include <fcntl.h>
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
  // Our end never blocks: the supervisor reads what is there when it is there.
  if (::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK) != 0) {
    int error = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw std::system_error(error, std::generic_category(), "fcntl");
  }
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
    // Whatever else is open here, close-on-exec or not, is not the module's.
    const int firstFree = kStatusDescriptor + 1 + static_cast<int>(inherited.size());
    if (::close_range(static_cast<unsigned>(firstFree), ~0U, 0) != 0) ::_exit(127);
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

std::optional<ModuleProcess::Status> ModuleProcess::readStatus() {
  if (!status_) return std::nullopt;
  // The status, then the mount's id after a 0 or what a failure is about.
  auto reported = [this] {
    std::int32_t word = 0;
    std::uint64_t detail = 0;
    std::memcpy(&word, received_, sizeof word);
    if (receivedSize_ == sizeof received_) std::memcpy(&detail, received_ + sizeof word, sizeof detail);
    Status status{Status::Kind::reported, word};
    if (word == 0) status.mountId = detail;
    else if (detail == static_cast<std::uint64_t>(kernel::MountFailureCause::rootAttributes))
      status.cause = kernel::MountFailureCause::rootAttributes;
    return status;
  };
  for (;;) {
    if (receivedSize_ == sizeof received_) {
      status_.reset();
      return reported();
    }
    ssize_t count = ::read(status_.get(), received_ + receivedSize_, sizeof received_ - receivedSize_);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return std::nullopt;
    if (count <= 0) {
      status_.reset();
      // A failure without what it is about is still a failure; a 0 without the mount's
      // id, or less than a status, is a module that ended without a status.
      std::int32_t word = 0;
      if (receivedSize_ >= sizeof word) std::memcpy(&word, received_, sizeof word);
      if (receivedSize_ >= sizeof word && word != 0) return reported();
      return Status{Status::Kind::ended};
    }
    receivedSize_ += static_cast<std::size_t>(count);
  }
}

void ModuleProcess::kill() {
  if (!reaped_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

void ModuleProcess::terminate() {
  if (!reaped_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0);
}

std::string ModuleProcess::wait() {
  if (reaped_) return "reaped";
  siginfo_t info{};
  // Blocks only when the process has not ended yet: the supervisor calls it once it has.
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) return fmt::format("cannot be waited for: {}", std::strerror(errno));
  }
  reaped_ = true;
  if (info.si_code == CLD_EXITED) return fmt::format("exited with status {}", info.si_status);
  endedBySignal_ = true;
  return fmt::format("ended by signal {}", info.si_status);
}

} // namespace fskit
