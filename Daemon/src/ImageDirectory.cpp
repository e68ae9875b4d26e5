#include "ZVDaemon/ImageDirectory.h"

#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ZVDaemon {

namespace {

constexpr std::string_view kExtension = ".dmg";

support::UniqueFd openDirectory(const std::filesystem::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), path.string());
  return fd;
}

std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto result = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : result;
}

} // namespace

ImageDirectory::ImageDirectory(std::filesystem::path path) : path_(std::move(path)) {
  if (!path_.is_absolute()) throw std::system_error(EINVAL, std::generic_category(), path_.string() + " is not absolute");
}

void ImageDirectory::prepare() const {
  std::error_code ignored;
  std::filesystem::create_directories(path_.parent_path(), ignored);
  if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), path_.string());
  }
  support::UniqueFd directory = openDirectory(path_);
  struct stat info {};
  if (::fstat(directory.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), path_.string());
  if (info.st_uid != ::geteuid()) {
    throw std::system_error(EPERM, std::generic_category(), path_.string() + " belongs to another user");
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(directory.get(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), path_.string());
  }
}

support::UniqueFd ImageDirectory::claim() const {
  support::UniqueFd directory = openDirectory(path_);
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

std::optional<std::string> ImageDirectory::ownedImageName(const std::filesystem::path& image) const {
  const std::string name = image.filename().string();
  if (name.size() != 36 + kExtension.size() || !name.ends_with(kExtension)) return std::nullopt;
  const std::string text = name.substr(0, 36);
  auto identifier = ZVXPC::UUID::parse(text);
  if (!identifier || identifier->uuidString() != text) return std::nullopt;
  if (resolved(image.parent_path()) != resolved(path_)) return std::nullopt;
  return name;
}

void ImageDirectory::remove(const std::string& name) const {
  support::UniqueFd directory = openDirectory(path_);
  if (::unlinkat(directory.get(), name.c_str(), 0) != 0) {
    throw std::system_error(errno, std::generic_category(), (path_ / name).string());
  }
}

} // namespace ZVDaemon
