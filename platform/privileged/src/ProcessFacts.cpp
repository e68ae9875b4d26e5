#include "privileged/ProcessFacts.h"

#include "privileged/ProcFs.h"

#include "KernelInterfaces.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

namespace privileged {

namespace {

// The numbers after `key` on its line of a /proc status-like text.
std::optional<std::vector<unsigned long long>> fieldOf(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    std::vector<unsigned long long> values;
    for (;;) {
      std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) return values;
      line.remove_prefix(start);
      unsigned long long value = 0;
      auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (error != std::errc()) return std::nullopt;
      values.push_back(value);
      line.remove_prefix(static_cast<std::size_t>(next - line.data()));
    }
  }
  return std::nullopt;
}

// The pidfd's own answer; nothing where the kernel has no such answer (ENOTTY
// before 6.13) or the process has ended (ESRCH).
std::optional<kernel::PidfdInfo> pidfdInfo(int pidfd, int& error) {
  kernel::PidfdInfo info{};
  info.mask = kernel::kPidfdInfoPid | kernel::kPidfdInfoCreds;
  if (::ioctl(pidfd, kernel::kPidfdGetInfo, &info) != 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  return info;
}

// The pid `pidfd` names, read from this process's fdinfo; -1 once it has ended.
std::optional<long long> pidOfPidfd(int pidfd) {
  auto text = ProcFs::shared().read(::getpid(), "fdinfo/" + std::to_string(pidfd));
  if (!text) return std::nullopt;
  auto pid = fieldOf(*text, "Pid:");
  if (!pid || pid->size() != 1) {
    // A negative pid does not parse as unsigned: "-1" is an ended process.
    if (text->find("Pid:\t-1") != std::string::npos) return -1;
    return std::nullopt;
  }
  return static_cast<long long>((*pid)[0]);
}

// Asked after a read by pid: the pinned process still running with that pid
// means the pid was not given to another process in between.
bool stillIs(pid_t pid, int pidfd) {
  int error = 0;
  if (auto info = pidfdInfo(pidfd, error)) return static_cast<pid_t>(info->pid) == pid;
  if (error == ESRCH) return false;
  return pidOfPidfd(pidfd) == pid;
}

} // namespace

bool ProcessFacts::alive(int pidfd) {
  if (pidfd < 0) return false;
  int error = 0;
  if (pidfdInfo(pidfd, error)) return true;
  if (error == ESRCH) return false;
  auto pid = pidOfPidfd(pidfd);
  return pid && *pid > 0;
}

std::optional<ProcessCredentials> ProcessFacts::credentials(pid_t pid, int pidfd) {
  if (pid <= 0 || pidfd < 0) return std::nullopt;
  int error = 0;
  if (auto info = pidfdInfo(pidfd, error)) {
    if (!(info->mask & kernel::kPidfdInfoCreds) || static_cast<pid_t>(info->pid) != pid) return std::nullopt;
    return ProcessCredentials{pid, info->ruid, info->euid, info->rgid, info->egid};
  }
  if (error == ESRCH) return std::nullopt;
  auto status = ProcFs::shared().read(pid, "status");
  if (!status || !stillIs(pid, pidfd)) return std::nullopt;
  auto users = fieldOf(*status, "Uid:");
  auto groups = fieldOf(*status, "Gid:");
  if (!users || !groups || users->size() < 2 || groups->size() < 2) return std::nullopt;
  return ProcessCredentials{pid, static_cast<uid_t>((*users)[0]), static_cast<uid_t>((*users)[1]),
                            static_cast<gid_t>((*groups)[0]), static_cast<gid_t>((*groups)[1])};
}

std::optional<std::vector<gid_t>> ProcessFacts::groups(pid_t pid, int pidfd) {
  auto status = ProcFs::shared().read(pid, "status");
  if (!status || !stillIs(pid, pidfd)) return std::nullopt;
  auto numbers = fieldOf(*status, "Groups:");
  if (!numbers) return std::nullopt;
  return std::vector<gid_t>(numbers->begin(), numbers->end());
}

std::optional<std::string> ProcessFacts::executablePath(pid_t pid, int pidfd) {
  auto path = ProcFs::shared().readLink(pid, "exe");
  if (!path || !stillIs(pid, pidfd)) return std::nullopt;
  return path;
}

support::UniqueFd ProcessFacts::openExecutable(pid_t pid, int pidfd) {
  support::UniqueFd directory;
  try {
    directory = ProcFs::shared().process(pid);
  } catch (const std::system_error&) {
    return {};
  }
  // Opened through the process's own link: the file it runs, wherever that is now.
  support::UniqueFd file(::openat(directory.get(), "exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file || !stillIs(pid, pidfd)) return {};
  return file;
}

} // namespace privileged
