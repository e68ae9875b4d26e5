/*
 * Manages the directory that holds the daemon's disk images, each named by a UUID with a .dmg
 * ending. prepare creates it with mode 0700 and checks its owner, and claim locks it for as long
 * as the returned descriptor lives. Methods that touch a single image reopen the directory and
 * work by name relative to that descriptor. ownedImageName recognises a path as one of these
 * images, and a note about a device node travels with the image as an extended attribute.
 */
#include "ZVDaemon/ImageDirectory.h"

#include "privileged/LoopFiles.h"
#include "privileged/PathWalk.h"

#include "support/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <system_error>

namespace ZVDaemon {

namespace {

constexpr std::string_view kExtension = ".dmg";
// Only root reads or writes a trusted attribute.
constexpr const char* kGivenNode = "trusted.io.zelvoxa.variant.orvelfs.node";

// Falls back to a purely textual clean-up when the file system cannot be asked, so a path always
// comes back.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto result = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : result;
}

} // namespace

ImageDirectory::ImageDirectory(std::filesystem::path path) : path_(std::move(path)) {
  if (!path_.is_absolute()) throw std::system_error(EINVAL, std::generic_category(), path_.string() + " is not absolute");
  path_ = path_.lexically_normal();
  // A trailing slash leaves an empty file name: "/a/images/" becomes "/a/images" here. prepare
  // needs that last name for mkdirat, and ownedImageName compares against a parent path, which has
  // no trailing slash.
  if (path_.has_parent_path() && !path_.has_filename()) path_ = path_.parent_path();
  resolved_ = resolved(path_);
}

support::UniqueFd ImageDirectory::open() const {
  try {
    return privileged::PathWalk::open(path_.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), path_.string());
  }
}

void ImageDirectory::prepare() const {
  // A failure here is not lost: if the parent is still missing, opening it below throws.
  std::error_code ignored;
  std::filesystem::create_directories(path_.parent_path(), ignored);
  {
    support::UniqueFd parent = privileged::PathWalk::openDirectory(path_.parent_path().string());
    // An existing entry is accepted at this point, because the checks on the opened directory
    // below apply to old and new alike.
    if (::mkdirat(parent.get(), path_.filename().c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), path_.string());
    }
  }
  support::UniqueFd directory = open();
  struct stat info {};
  if (::fstat(directory.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), path_.string());
  if (info.st_uid != ::geteuid()) {
    throw std::system_error(EPERM, std::generic_category(), path_.string() + " belongs to another user");
  }
  // The mode is set through the descriptor whose owner was just checked, so both concern the same
  // directory even if the name changes meanwhile.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(directory.get(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), path_.string());
  }
}

// The lock belongs to the open file, so the caller must keep the result for as long as it needs
// the claim. LOCK_NB makes a second daemon fail at once rather than wait.
support::UniqueFd ImageDirectory::claim() const {
  support::UniqueFd directory = open();
  if (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw std::system_error(EBUSY, std::generic_category(), "another zvdaemon uses " + path_.string());
    }
    throw std::system_error(errno, std::generic_category(), path_.string());
  }
  return directory;
}

std::filesystem::path ImageDirectory::imagePath(const ZVXPC::UUID& identifier) const {
  return path_ / (identifier.uuidString() + std::string(kExtension));
}

// A name must have 40 characters, 36 for the UUID and 4 for the ending. The directory may be
// spelled as configured or with its links resolved.
std::optional<std::string> ImageDirectory::ownedImageName(const std::filesystem::path& given) const {
  const std::filesystem::path image(std::string(privileged::LoopFiles::withoutDeletedMark(given.string())));
  const std::string name = image.filename().string();
  if (name.size() != 36 + kExtension.size() || !name.ends_with(kExtension)) return std::nullopt;
  const std::string text = name.substr(0, 36);
  auto identifier = ZVXPC::UUID::parse(text);
  // Writing the UUID out again must give the same text, so a spelling that imagePath would not
  // produce is turned away.
  if (!identifier || identifier->uuidString() != text) return std::nullopt;
  const std::filesystem::path directory = image.parent_path().lexically_normal();
  if (directory != path_ && directory != resolved_) return std::nullopt;
  return name;
}

void ImageDirectory::noteGivenNode(const std::string& name, const GivenNode& node) const {
  support::UniqueFd directory = open();
  support::UniqueFd image(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!image) throw std::system_error(errno, std::generic_category(), (path_ / name).string());
  std::ostringstream text;
  // givenNode reads these five fields back in the same order. The mode is written in decimal, so
  // 0660 is stored as 432.
  text << node.device << ' ' << node.user << ' ' << node.original.user << ' ' << node.original.group << ' '
       << node.original.mode;
  const std::string value = text.str();
  // Without attribute support the note is simply not kept, and givenNode later returns nothing.
  if (::fsetxattr(image.get(), kGivenNode, value.data(), value.size(), 0) != 0 && errno != ENOTSUP)
    throw std::system_error(errno, std::generic_category(), (path_ / name).string());
}

std::optional<ImageDirectory::GivenNode> ImageDirectory::givenNode(const std::string& name) const {
  support::UniqueFd image;
  try {
    support::UniqueFd directory = open();
    image.reset(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!image) return std::nullopt;
  char value[128];
  // A value too long for the buffer makes the call fail with ERANGE, which counts as no note
  // rather than a shortened one.
  ssize_t size = ::fgetxattr(image.get(), kGivenNode, value, sizeof value - 1);
  if (size <= 0) return std::nullopt;
  std::istringstream text(std::string(value, static_cast<std::size_t>(size)));
  GivenNode node;
  unsigned long user = 0, originalUser = 0, originalGroup = 0, mode = 0;
  if (!(text >> node.device >> user >> originalUser >> originalGroup >> mode) || mode > 07777) return std::nullopt;
  node.user = static_cast<uid_t>(user);
  node.original = NodeState{static_cast<uid_t>(originalUser), static_cast<gid_t>(originalGroup), static_cast<mode_t>(mode)};
  return node;
}

ImageDirectory::FileIdentity ImageDirectory::identity(const std::string& name) const {
  support::UniqueFd directory = open();
  struct stat info {};
  if (::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::system_error(errno, std::generic_category(), (path_ / name).string());
  return FileIdentity{info.st_dev, info.st_ino};
}

std::vector<std::string> ImageDirectory::names() const {
  std::vector<std::string> found;
  support::UniqueFd directory;
  try {
    directory = open();
  } catch (const std::system_error&) {
    return found;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(directory.get()), ::closedir);
  if (!listing) return found;
  // The listing owns the descriptor only once fdopendir has succeeded; released earlier it would
  // leak on failure, and kept it would be closed twice.
  directory.release();
  while (dirent* entry = ::readdir(listing.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) found.emplace_back(entry->d_name);
  }
  return found;
}

void ImageDirectory::remove(const std::string& name) const {
  support::UniqueFd directory = open();
  if (::unlinkat(directory.get(), name.c_str(), 0) != 0) {
    throw std::system_error(errno, std::generic_category(), (path_ / name).string());
  }
}

} // namespace ZVDaemon
