#include "launchd/SocketActivation.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace launchd {

namespace {

// More than a launcher hands over: no socket activation of ours.
constexpr long kMostDescriptors = 64;

// A whole positive decimal number, or 0.
long positiveNumber(const char* text) {
  if (!text || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && value > 0 ? value : 0;
}

void say(const std::string& text) {
  std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace

void SocketActivation::takeOver() {
  const long launcher = positiveNumber(std::getenv(std::string(kLauncherPidVariable).c_str()));
  if (launcher == 0 || positiveNumber(std::getenv("LISTEN_PID")) != static_cast<long>(::getpid())) return;
  const long count = positiveNumber(std::getenv("LISTEN_FDS"));
  for (int fd = 3; fd < 3 + count && count <= kMostDescriptors; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  // Asked for first, then checked: a launcher that dies after the check signals us.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (static_cast<long>(::getppid()) != launcher) {
    say("the launcher that started it has gone; ending");
    ::_exit(0);
  }
}

} // namespace launchd
