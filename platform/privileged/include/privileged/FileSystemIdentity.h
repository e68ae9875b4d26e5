#pragma once

#include <sys/types.h>

#include <vector>

namespace privileged {

// Who the kernel checks a file access against: user, group and supplementary groups.
struct FileSystemIdentity {
  uid_t user = 0;
  gid_t group = 0;
  std::vector<gid_t> groups;
};

} // namespace privileged
