#include "ListFile.h"

#include "UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sharedfilelist {
namespace {

std::optional<std::string> readAll(const std::filesystem::path& path, bool& missing) {
  missing = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    missing = errno == ENOENT;
    return std::nullopt;
  }
  std::string contents;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      return contents;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> splitLines(std::string_view contents) {
  std::vector<std::string> lines;
  while (!contents.empty()) {
    auto end = contents.find('\n');
    lines.emplace_back(contents.substr(0, end));
    if (end == std::string_view::npos)
      break;
    contents.remove_prefix(end + 1);
  }
  return lines;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates missing parents with mode 0700, as configuration directories are.
bool makeDirectories(const std::filesystem::path& directory) {
  if (directory.empty())
    return true;
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode);
  if (errno != ENOENT || !makeDirectories(directory.parent_path()))
    return false;
  return ::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST;
}

bool lockExclusively(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

} // namespace

std::filesystem::path ListFile::target() const {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path_, error);
  return error ? path_ : resolved;
}

std::optional<std::vector<std::string>> ListFile::read() const {
  bool missing = false;
  auto contents = readAll(target(), missing);
  if (!contents)
    return missing ? std::optional(std::vector<std::string>{}) : std::nullopt;
  return splitLines(*contents);
}

bool ListFile::update(const std::function<bool(std::vector<std::string>&)>& edit) {
  auto file = target();
  auto directory = file.parent_path();
  if (!makeDirectories(directory))
    return false;

  // The lock lives in its own file: the list file itself is replaced on every
  // write, so a lock on it would not exclude the next writer.
  auto lockPath = file;
  lockPath += ".lock";
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock || !lockExclusively(lock.get()))
    return false;

  bool missing = false;
  auto contents = readAll(file, missing);
  if (!contents && !missing)
    return false;
  auto lines = contents ? splitLines(*contents) : std::vector<std::string>{};
  if (!edit(lines))
    return false;

  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }

  struct stat existing {};
  mode_t mode = ::stat(file.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0600;

  std::string temporary = file.string() + ".XXXXXX";
  UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!out)
    return false;
  bool written = writeAll(out.get(), text) && ::fchmod(out.get(), mode) == 0 && ::fsync(out.get()) == 0;
  written = out.close() && written;
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the rename itself durable before the lock lets the next writer in.
  UniqueFd dir(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir)
    ::fsync(dir.get());
  return true;
}

} // namespace sharedfilelist
