#pragma once

#include "support/UniqueFd.h"

#include <string_view>

namespace privileged {

// Opens one name of a directory without leaving the directory's mount: a name that another
// mount covers fails with EXDEV before anything on that mount is asked, so a volume
// mounted there (one that may never answer) is told from the directory underneath without
// a look inside it.
class SameMount {
public:
  // `name` (one name, no "/", not "." or "..") of `directory`, opened with `flags`
  // (close-on-exec added) without following a link. Throws std::system_error: EXDEV when
  // a mount covers the name, or what the kernel answered.
  static support::UniqueFd open(int directory, std::string_view name, int flags);
  // Whether a mount covers `name` of `directory`; false when the name holds nothing.
  // Throws std::system_error on any other failure.
  static bool covered(int directory, std::string_view name);
};

} // namespace privileged
