#pragma once

#include "ZVDaemon/NodeState.h"

#include "ZVXPC/UUID.h"

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ZVDaemon {

// The daemon's own directory of disk images, one "<volume identifier>.dmg" per device it
// made. Only the daemon may write there, so an image found there is one it created.
class ImageDirectory {
public:
  static constexpr const char* kDefaultPath = "/run/orvelfs/images";

  // A file as its file system holds it.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  // `path` must be absolute.
  explicit ImageDirectory(std::filesystem::path path = kDefaultPath);

  const std::filesystem::path& path() const noexcept { return path_; }

  // Makes the directory (mode 0700) when it is missing and checks that it is a directory of
  // ours, not a symbolic link, that nobody else may enter; a directory of ours with wider
  // access is narrowed. Throws std::system_error.
  void prepare() const;

  // Takes the directory for this process alone: it holds an exclusive lock on it while the
  // returned descriptor stays open. Another daemon on the same directory would take this
  // one's devices for leftovers of an earlier run and release them under it. Throws
  // std::system_error (EBUSY while another process holds it).
  support::UniqueFd claim() const;

  // Where the image of `identifier` goes.
  std::filesystem::path imagePath(const ZVXPC::UUID& identifier) const;

  // The file name of `image` when it is one of ours: directly in this directory and named
  // after a volume identifier in canonical text. `image` is judged as given (the kernel
  // names a device's file with links resolved): nothing of it is looked up, since a
  // device's file may lie on a volume that never answers. A name the kernel marks as
  // removed (" (deleted)") is still the image it was.
  std::optional<std::string> ownedImageName(const std::filesystem::path& image) const;

  // A device node given to a user, noted on its device's image while it is theirs: should
  // the daemon end before it gives the node back, a later run finds on the image which
  // node to give back, and as what.
  struct GivenNode {
    std::string device; // "loopN"
    uid_t user = 0;
    NodeState original;
    bool operator==(const GivenNode&) const = default;
  };
  // Notes `node` on the image `name` (a file system without trusted attributes keeps no
  // note). Throws std::system_error.
  void noteGivenNode(const std::string& name, const GivenNode& node) const;
  // The node noted on the image `name`; nothing when there is no note.
  std::optional<GivenNode> givenNode(const std::string& name) const;

  // The image `name` as its file system holds it. Throws std::system_error.
  FileIdentity identity(const std::string& name) const;
  // The images in this directory now.
  std::vector<std::string> names() const;
  // Deletes the image `name` of this directory. Throws std::system_error.
  void remove(const std::string& name) const;

private:
  support::UniqueFd open() const;

  std::filesystem::path path_;
  // The same with links resolved, as the kernel names what lies there.
  std::filesystem::path resolved_;
};

} // namespace ZVDaemon
