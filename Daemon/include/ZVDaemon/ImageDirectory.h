#pragma once

#include "ZVXPC/UUID.h"

#include "support/UniqueFd.h"

#include <filesystem>
#include <optional>
#include <string>

namespace ZVDaemon {

// The daemon's own directory of disk images, one "<volume identifier>.dmg" per device it
// made. Only the daemon may write there, so an image found there is one it created.
class ImageDirectory {
public:
  static constexpr const char* kDefaultPath = "/run/orvelfs/images";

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

  // The file name of `image` when it is one of ours: directly in this directory (both
  // compared with links resolved) and named after a volume identifier in canonical text.
  std::optional<std::string> ownedImageName(const std::filesystem::path& image) const;

  // Deletes the image `name` of this directory. Throws std::system_error.
  void remove(const std::string& name) const;

private:
  std::filesystem::path path_;
};

} // namespace ZVDaemon
