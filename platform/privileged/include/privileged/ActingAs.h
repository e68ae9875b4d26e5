#pragma once

#include "privileged/FileSystemIdentity.h"

#include <sys/types.h>

#include <vector>

namespace privileged {

// While it lives, the calling thread's file accesses are checked as
// `identity`'s (file-system user and group, supplementary groups): a check
// made for a caller then answers only what the caller could see. Only this
// thread changes; the previous identity comes back when it goes. Throws
// std::system_error when the identity cannot be taken.
class ActingAs {
public:
  explicit ActingAs(const FileSystemIdentity& identity);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

private:
  uid_t user_;
  gid_t group_;
  std::vector<gid_t> groups_;
};

} // namespace privileged
