#pragma once

#include "Caller.h"

#include "support/UniqueFd.h"

#include <cstdint>
#include <string>

namespace fskit {

// What a caller may name in a request. Each check throws MountRefusal.
class CallerCheck {
public:
  // The canonical path of the directory `path` names: absolute, reached
  // without any symbolic link, not a mount point already, and owned by the
  // caller unless the caller is root.
  static std::string mountPoint(const std::string& path, const Caller& caller);

  // A resource a module may be started on: a loop block device the caller
  // may read; root may also name a URL.
  static void resource(const std::string& resource, const Caller& caller);

  // Opens `path` with `flags` (close-on-exec added), refusing any symbolic
  // link on the way; an invalid descriptor with errno set on failure.
  static support::UniqueFd openWithoutLinks(const std::string& path, std::uint64_t flags);

};

} // namespace fskit
