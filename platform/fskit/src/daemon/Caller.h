#pragma once

#include <sys/types.h>

namespace fskit {

// Who sent a request, as the kernel recorded it when the connection was made.
struct Caller {
  uid_t uid;
  gid_t gid;

  bool isRoot() const noexcept { return uid == 0; }
};

} // namespace fskit
