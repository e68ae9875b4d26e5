#include "ListFile.h"

#include "UniqueFd.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sharedfilelist {
namespace {

// Links followed before a chain counts as a loop, as the kernel's own limit.
constexpr int kMaximumLinks = 40;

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

std::vector<ListFile::Line> splitLines(std::string_view contents) {
  std::vector<ListFile::Line> lines;
  while (!contents.empty()) {
    auto end = contents.find('\n');
    std::string_view text = contents.substr(0, end);
    std::string_view ending = end == std::string_view::npos ? std::string_view() : contents.substr(end, 1);
    // A carriage return belongs to the line ending, never to the entry.
    if (text.ends_with('\r')) {
      text.remove_suffix(1);
      ending = contents.substr(text.size(), ending.size() + 1);
    }
    lines.push_back({std::string(text), std::string(ending)});
    if (end == std::string_view::npos)
      break;
    contents.remove_prefix(end + 1);
  }
  return lines;
}

// New lines take the ending the file already uses.
std::string newlineOf(const std::vector<ListFile::Line>& lines) {
  for (const auto& line : lines) {
    if (line.ending.find('\n') != std::string::npos)
      return line.ending;
  }
  return "\n";
}

// Every line but the last ends with a newline; the last one does as the file's
// last line did.
std::string joinLines(const std::vector<ListFile::Line>& lines, const std::string& newline, bool finalNewline) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const bool endsLine = line.ending.find('\n') != std::string::npos;
    text += line.text;
    if (i + 1 < lines.size() || finalNewline)
      text += endsLine ? line.ending : newline;
    else if (!endsLine)
      text += line.ending;
  }
  return text;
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

// Creates missing parents with mode 0700, as configuration directories are. Run
// by root on someone else's configuration, each new directory goes to the owner
// of the one that holds it, so that its user is not locked out of it.
bool makeDirectories(const std::filesystem::path& directory) {
  if (directory.empty())
    return true;
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode);
  if (errno != ENOENT || !makeDirectories(directory.parent_path()))
    return false;
  if (::mkdir(directory.c_str(), 0700) != 0)
    return errno == EEXIST;
  if (::geteuid() != 0)
    return true;
  struct stat parent {};
  auto parentPath = directory.parent_path();
  UniqueFd made(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return made && ::stat(parentPath.empty() ? "." : parentPath.c_str(), &parent) == 0 &&
         ::fchown(made.get(), parent.st_uid, parent.st_gid) == 0;
}

bool lockExclusively(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

} // namespace

std::optional<std::filesystem::path> ListFile::target() const {
  std::filesystem::path current = path_;
  for (int links = 0; links <= kMaximumLinks; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return current; // the file, or where it is to be; opening it tells the rest
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<std::size_t>(n) >= link.size())
      return std::nullopt;
    link.resize(static_cast<std::size_t>(n));
    std::filesystem::path next(link);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::nullopt;
}

std::optional<std::vector<ListFile::Line>> ListFile::read() const {
  auto file = target();
  if (!file)
    return std::nullopt;
  bool missing = false;
  auto contents = readAll(*file, missing);
  if (!contents)
    return missing ? std::optional(std::vector<Line>{}) : std::nullopt;
  return splitLines(*contents);
}

bool ListFile::update(const std::function<bool(std::vector<Line>&)>& edit) {
  auto resolved = target();
  if (!resolved)
    return false;
  const std::filesystem::path file = *resolved;
  const auto directory = file.parent_path();
  // Directories are made for the list's own path only, never at the far end of
  // a link: there the link's owner decides where the file lives.
  if (file == path_ && !makeDirectories(directory))
    return false;
  UniqueFd dir(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return false;

  // The directory is what writers lock: the list file is replaced on every
  // write, so a lock on it would not exclude the next writer, and a lock file
  // would belong to whoever made it first and could shut out the list's owner.
  if (!lockExclusively(dir.get()))
    return false;

  bool missing = false;
  auto contents = readAll(file, missing);
  if (!contents && !missing)
    return false;
  auto lines = contents ? splitLines(*contents) : std::vector<Line>{};
  const std::string newline = newlineOf(lines);
  const bool finalNewline = !contents || contents->empty() || contents->back() == '\n';
  if (!edit(lines))
    return false;
  const std::string text = joinLines(lines, newline, finalNewline);

  // The new file takes the old one's mode, owner and group; a new list made by
  // root in someone's directory belongs to that directory's owner.
  struct stat existing {};
  mode_t mode = 0600;
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (::stat(file.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
    owner.emplace(existing.st_uid, existing.st_gid);
  } else if (struct stat holder {}; ::geteuid() == 0 && ::fstat(dir.get(), &holder) == 0) {
    owner.emplace(holder.st_uid, holder.st_gid);
  }

  std::string temporary = file.string() + ".XXXXXX";
  UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!out)
    return false;
  bool written = writeAll(out.get(), text);
  if (written && owner) {
    struct stat made {};
    written = ::fstat(out.get(), &made) == 0 &&
              ((made.st_uid == owner->first && made.st_gid == owner->second) ||
               ::fchown(out.get(), owner->first, owner->second) == 0);
  }
  // fchown may clear set-id bits; the mode goes on last.
  written = written && ::fchmod(out.get(), mode) == 0 && ::fsync(out.get()) == 0;
  written = out.close() && written;
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the rename itself durable before the lock lets the next writer in.
  ::fsync(dir.get());
  return true;
}

} // namespace sharedfilelist
