#pragma once

#include "support/UniqueFd.h"

#include <string_view>

namespace privileged {

// Opens what an absolute path names one name at a time from "/", by
// descriptor: no symbolic link is followed, and no name is looked up inside a
// mount whose type does not allow it (FileSystemType::mayLookUpIn): a FUSE
// server answers each lookup, or never does, and a pseudo file system is not
// what a path of a user's is about. Crossing onto a mount asks its file system
// nothing, so the last name may be the root of any mount. ".." goes back to
// the directory the walk came from. Failures throw std::system_error: EINVAL
// for a relative path, ELOOP for a link, EXDEV for a name inside a mount that
// may not be looked in, or what the kernel answered.
//
// The walk is made with the calling thread's file-system identity: under
// ActingAs, a caller learns only what they could see themselves.
class PathWalk {
public:
  // The directory `path` names, as an O_PATH descriptor.
  static support::UniqueFd openDirectory(std::string_view path);
  // The last name of `path`, opened with `flags` (close-on-exec added) in its
  // parent directory, which is walked to as above.
  static support::UniqueFd open(std::string_view path, int flags);
  // `name` (one name, no "/", not "." or "..") opened with `flags` in
  // `directory`, without following a link.
  static support::UniqueFd openBelow(int directory, std::string_view name, int flags);
  // Throws EXDEV unless names may be looked up in the mount `directory` lies on.
  static void checkLookUpIn(int directory);
};

} // namespace privileged
