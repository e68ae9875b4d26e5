/*
 * Stores registrations as small key=value files, one per signing identifier, and looks them up by
 * scanning their directory. Adding checks how the executable is installed, hashes it and publishes
 * the entry by rename. Both lookups pass a predicate to one shared scan, which insists on exactly
 * one match. A lookup without a result fills `reason`, and `unavailable` tells a failed read from
 * a definite answer. Nothing is cached, so a lookup reads the files again.
 */
#include "xpc/IdentityRegistry.h"

#include "xpc/Error.h"

#include "Sha256.h"
#include "UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace xpc {

namespace {

constexpr std::string_view kSuffix = ".identity";
constexpr std::size_t kMaxEntrySize = 64 * 1024;

// Identifiers end up in file names and on a line of their own in an entry, so slashes, newlines
// and a leading dot must not pass. The longest, 200 characters, makes a file name of 209 with the
// suffix.
bool isName(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.size() > 200) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// write may take only part of the data, so each round drops what was written and goes on. On
// failure errno is left for the caller.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t count = ::write(fd, data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

// An unknown key or a line without '=' rejects the whole entry, while blank lines are skipped and
// a repeated key keeps its last value. Only the first '=' splits: "executable=/opt/a=b" gives the
// path /opt/a=b.
std::optional<RegisteredIdentity> parseEntry(const std::string& content) {
  RegisteredIdentity entry;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, equals);
    std::string value(line.substr(equals + 1));
    if (key == "executable") entry.executable = value;
    else if (key == "sha256") entry.sha256 = value;
    else if (key == "group") {
      // stoul itself would accept a sign, leading spaces and trailing text, so the digits are
      // checked first.
      if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      unsigned long number = std::stoul(value);
      // The value -1 marks a missing group in the final check. With a 32-bit gid_t, 4294967294
      // passes and 4294967295 does not.
      if (number >= static_cast<unsigned long>(static_cast<gid_t>(-1))) return std::nullopt;
      entry.group = static_cast<gid_t>(number);
    }
    else if (key == "team") entry.teamIdentifier = value;
    else if (key == "identifier") entry.signingIdentifier = value;
    else return std::nullopt;
  }
  if (!entry.executable.is_absolute() || entry.sha256.size() != 64 || entry.group == static_cast<gid_t>(-1) ||
      !isName(entry.teamIdentifier) || !isName(entry.signingIdentifier)) {
    return std::nullopt;
  }
  return entry;
}

} // namespace

IdentityRegistry::IdentityRegistry(std::filesystem::path root, uid_t owner) : root_(std::move(root)), owner_(owner) {}

// Takes the group from the file itself, then leaves every check to the other overload.
void IdentityRegistry::add(const std::filesystem::path& executable, std::string_view teamIdentifier,
                           std::string_view signingIdentifier) const {
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0) throwErrno("stat " + executable.string());
  add(executable, teamIdentifier, signingIdentifier, info.st_gid);
}

void IdentityRegistry::add(const std::filesystem::path& executable, std::string_view teamIdentifier,
                           std::string_view signingIdentifier, gid_t group) const {
  if (!isName(teamIdentifier) || !isName(signingIdentifier)) {
    throw Error("Invalid team or signing identifier for the identity registry");
  }
  // Links are resolved before the path is stored, because find compares paths as they stand.
  std::filesystem::path installed = std::filesystem::canonical(executable);
  detail::UniqueFd file(::open(installed.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throwErrno("open " + installed.string());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throwErrno("stat " + installed.string());
  // The checks use the open descriptor that is also hashed below, so both concern the same file
  // even if the path is replaced meanwhile. Mode 2755 passes; 0755 lacks set-group-ID and 2775 is
  // writable by the group.
  if (!S_ISREG(info.st_mode) || info.st_uid != owner_ || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (info.st_mode & S_ISGID) == 0 || (info.st_mode & S_IXGRP) == 0 || info.st_gid != group) {
    throw Error(installed.string() + " is not installed owned by uid " + std::to_string(owner_) +
                ", writable by nobody else and set-group-ID to group " + std::to_string(group));
  }
  std::string reason;
  // The same identifier may register again, which replaces its own entry and keeps its group.
  if (auto other = findByGroup(group, reason); other && other->signingIdentifier != signingIdentifier) {
    throw Error("Group " + std::to_string(group) + " already belongs to " + other->signingIdentifier);
  }
  std::optional<std::string> digest = detail::sha256OfFile(file.get());
  if (!digest) throwErrno("read " + installed.string());

  // Only a directory made here gets mode 0755, whatever the umask; an existing one keeps its mode.
  if (std::filesystem::create_directories(root_)) std::filesystem::permissions(root_, std::filesystem::perms(0755));
  std::string content = "executable=" + installed.string() + "\nsha256=" + *digest + "\ngroup=" +
                        std::to_string(group) + "\nteam=" + std::string(teamIdentifier) +
                        "\nidentifier=" + std::string(signingIdentifier) + "\n";
  // For "com.example.tool" the entry is com.example.tool.identity and the temporary file
  // .com.example.tool.tmp, which a scan skips.
  std::filesystem::path target = root_ / (std::string(signingIdentifier) + std::string(kSuffix));
  std::string temporaryName(".");
  temporaryName.append(signingIdentifier).append(".tmp");
  std::filesystem::path temporary = root_ / temporaryName;
  ::unlink(temporary.c_str());
  // O_EXCL demands a new file, so a leftover of an interrupted run had to be unlinked first.
  detail::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out) throwErrno("create " + temporary.string());
  // fchmod undoes the umask's effect, and fsync comes before the rename so that the final name
  // does not point to content that never reached the disk.
  if (::fchmod(out.get(), 0644) != 0 || !writeAll(out.get(), content) || ::fsync(out.get()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "write " + temporary.string());
  }
  out.reset();
  // rename replaces the old entry in one step: a concurrent scan opens either the old file or the
  // complete new one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "rename " + target.string());
  }
}

// Pass the canonical path, the form in which add stored it; a link to the executable does not
// match.
std::optional<RegisteredIdentity> IdentityRegistry::find(const std::filesystem::path& executable,
                                                          std::string& reason, bool* unavailable) const {
  return findOne([&](const RegisteredIdentity& entry) { return entry.executable == executable; },
                 "executable " + executable.string(), reason, unavailable);
}

std::optional<RegisteredIdentity> IdentityRegistry::findByGroup(gid_t group, std::string& reason,
                                                               bool* unavailable) const {
  return findOne([&](const RegisteredIdentity& entry) { return entry.group == group; },
                 "group " + std::to_string(group), reason, unavailable);
}

std::optional<RegisteredIdentity> IdentityRegistry::findOne(
    const std::function<bool(const RegisteredIdentity&)>& matches, const std::string& what, std::string& reason,
    bool* unavailable) const {
  bool ignored = false;
  // Without a caller's pointer the flag goes to a local, so the code below needs no null checks.
  bool& failed = unavailable ? *unavailable : ignored;
  failed = false;
  // What cannot be read says nothing of what is registered.
  auto cannotRead = [&](const std::string& item, int error) {
    failed = true;
    reason = item + " cannot be read: " + std::strerror(error);
    return std::nullopt;
  };
  detail::UniqueFd directory(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!directory || ::fstat(directory.get(), &info) != 0) {
    // A root that is missing, no directory or a link counts as a definite "nothing registered".
    // Other errors, such as EACCES, leave the answer unknown and set the flag.
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
      return cannotRead("identity registry " + root_.string(), errno);
    reason = "identity registry " + root_.string() + " cannot be read";
    return std::nullopt;
  }
  // Whoever can write to the directory can add or replace entries, so a wrong owner or a group or
  // world write bit rules out all of them.
  if (info.st_uid != owner_ || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "identity registry " + root_.string() + " is not owned by uid " + std::to_string(owner_) +
             " or is writable by others";
    return std::nullopt;
  }
  // fdopendir takes the descriptor over.
  int listing = ::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0);
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  // The stream owns and closes the duplicate, while `directory` stays open for openat below.
  std::unique_ptr<DIR, CloseDir> dir(listing >= 0 ? ::fdopendir(listing) : nullptr);
  if (!dir) {
    int error = errno;
    // fdopendir takes the descriptor only on success, so after a failure it must be closed here.
    if (listing >= 0) ::close(listing);
    return cannotRead("identity registry " + root_.string(), error);
  }
  std::optional<RegisteredIdentity> match;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return cannotRead("identity registry " + root_.string(), errno);
      break;
    }
    std::string_view name(item->d_name);
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix || name[0] == '.') {
      continue;
    }
    // Opening relative to `directory` keeps to the directory whose owner was checked, even if the
    // root path is renamed meanwhile. O_NONBLOCK keeps a FIFO from stalling the open.
    detail::UniqueFd file(::openat(directory.get(), item->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // Gone since it was listed, or a link or something else that is no entry: skipped.
    // Anything else (no descriptor left, no memory) leaves the answer unknown.
    if (!file && errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != EWOULDBLOCK)
      return cannotRead("registry entry " + std::string(name), errno);
    struct stat entryInfo {};
    if (!file || ::fstat(file.get(), &entryInfo) != 0 || !S_ISREG(entryInfo.st_mode) ||
        entryInfo.st_size > static_cast<off_t>(kMaxEntrySize)) {
      continue;
    }
    std::string content(static_cast<std::size_t>(entryInfo.st_size), '\0');
    ssize_t read = ::pread(file.get(), content.data(), content.size(), 0);
    if (read < 0) return cannotRead("registry entry " + std::string(name), errno);
    // A short read means the file shrank after fstat, so its content is not parsed.
    if (read != static_cast<ssize_t>(content.size())) continue;
    std::optional<RegisteredIdentity> entry = parseEntry(content);
    if (!entry || !matches(*entry)) continue;
    // Checked only after a match: a file of another owner that does not match is passed over, but
    // one that does ends the lookup without a result, even if a proper entry was found before.
    if (entryInfo.st_uid != owner_ || (entryInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      reason = "registry entry " + std::string(name) + " is not owned by uid " + std::to_string(owner_) +
               " or is writable by others";
      return std::nullopt;
    }
    // The scan goes on after the first match to get here: with two matching entries neither can be
    // preferred, so none is returned.
    if (match) {
      reason = what + " is registered more than once";
      return std::nullopt;
    }
    match = std::move(entry);
  }
  if (!match) reason = what + " is not registered";
  return match;
}

} // namespace xpc
