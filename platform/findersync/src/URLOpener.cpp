/*
 * Reports a URL to an optional observer, then runs the configured opener program with it as the
 * sole argument and blocks until that process ends.
 */
#include "findersync/URLOpener.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <vector>

extern char** environ;

namespace findersync {

URLOpener::URLOpener(std::string openerPath) : openerPath_(std::move(openerPath)) {}

void URLOpener::setObserver(HostObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

int URLOpener::open(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    if (observer_) observer_("open " + url);
  }
  // Local copies supply the writable, null-terminated strings that argv needs.
  std::string program = openerPath_;
  std::string argument = url;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number directly and does not report through errno.
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "Cannot run " + openerPath_);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handled during the wait is no failure; the wait starts again.
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child ended by signal 15 yields 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

} // namespace findersync
