#pragma once

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace privileged {

// A process's credentials as the kernel holds them now.
struct ProcessCredentials {
  pid_t pid = -1;
  uid_t realUser = static_cast<uid_t>(-1);
  uid_t effectiveUser = static_cast<uid_t>(-1);
  gid_t realGroup = static_cast<gid_t>(-1);
  gid_t effectiveGroup = static_cast<gid_t>(-1);
};

// Facts about a peer process pinned by a pidfd. They come from the pidfd
// itself where the kernel tells them, else from the service's ProcFs; each
// read of /proc is followed by a look at the pidfd, so what was read belongs
// to the pinned process and not to a later one with its pid. Nothing here
// waits on any file system a user mounted.
class ProcessFacts {
public:
  // Whether the pinned process still runs.
  static bool alive(int pidfd);
  // Its credentials; nothing once it has ended or when they cannot be told.
  static std::optional<ProcessCredentials> credentials(pid_t pid, int pidfd);
  // Its supplementary groups.
  static std::optional<std::vector<gid_t>> groups(pid_t pid, int pidfd);
  // Where its executable was when it was started, as the kernel names it
  // (" (deleted)" appended once removed).
  static std::optional<std::string> executablePath(pid_t pid, int pidfd);
  // Its executable, opened for reading through the process (not by path).
  static support::UniqueFd openExecutable(pid_t pid, int pidfd);
};

} // namespace privileged
