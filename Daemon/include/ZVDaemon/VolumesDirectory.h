#pragma once

#include "privileged/FileSystemIdentity.h"

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ZVDaemon {

// The directory whose children are mount points, and what the daemon does there. Every
// name is opened by descriptor without leaving the directory's mount, so a volume mounted
// on a name is told from the directory underneath and never looked into (its server may
// never answer).
class VolumesDirectory {
public:
  // Whom the daemon made a directory for, as marked on it: what a later run of the daemon
  // knows it by.
  struct MadeFor {
    uid_t user = 0;
    gid_t group = 0;
  };

  explicit VolumesDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const noexcept { return path_; }

  // The directory, made (mode 0755) when it is missing; refused (ENOTSUP) where no volume
  // may be mounted: on a FUSE mount or a pseudo file system. Throws std::system_error.
  support::UniqueFd open() const;
  // The names it holds.
  static std::vector<std::string> names(int volumes);

  // Makes `name` for `user` and `group`, marked as made by the daemon. Throws
  // std::system_error (EEXIST when the name holds something already).
  static support::UniqueFd make(int volumes, const std::string& name, uid_t user, gid_t group);
  // Whether a mount covers `name`.
  static bool covered(int volumes, const std::string& name);
  // The directory `name` holds. Throws std::system_error: EXDEV when a mount covers it,
  // ENOTDIR or ELOOP when it holds something else.
  static support::UniqueFd openName(int volumes, const std::string& name);
  // Whether two descriptors are the same directory.
  static bool same(int directory, int other);
  // Whom the daemon made `directory` for; nothing for a directory it did not make.
  static std::optional<MadeFor> madeFor(int directory);
  // Whether `directory` is closed: root's, mode 0.
  static bool isClosed(int directory);

  // Root's, mode 0: nobody writes into it, so nothing lands there once its volume goes.
  // Throws std::system_error.
  static void close(int directory);
  // `user`'s again, mode 0755, for a new attempt of theirs. Throws std::system_error.
  static void reopen(int directory, uid_t user, gid_t group);
  // Removes `name`, which holds `directory`, with whatever was put into it (as its
  // owner below it, at most `budget` entries this time). Whether it went.
  static bool remove(int volumes, const std::string& name, int directory, const privileged::FileSystemIdentity& owner,
                     std::size_t budget);

private:
  std::filesystem::path path_;
};

} // namespace ZVDaemon
