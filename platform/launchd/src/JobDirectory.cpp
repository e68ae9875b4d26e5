/*
 * Manages a directory of job files, each named after its job's label plus ".plist". read() throws
 * if the directory itself has the wrong owner or mode, but a single unsuitable file only lands in
 * skipped with a reason while the others load. install() replaces a file in one step through a
 * temporary name, and remove() deletes one. The directory and the job files are examined through
 * open descriptors, so what was checked is also what gets read.
 */
#include "launchd/JobDirectory.h"

#include "support/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace launchd {

namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Demands the exact owner and no write bit for group or others: mode 0644 passes, 0664 does not.
bool trusted(const struct stat& info, uid_t owner) {
  return info.st_uid == owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// May return up to one chunk more than `limit`. That excess is what lets parse() refuse an
// oversized file, where cutting at the limit would hand it a truncated list.
std::string readAll(int fd, std::size_t limit) {
  std::string text;
  char chunk[4096];
  while (text.size() <= limit) {
    ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (count == 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  return text;
}

} // namespace

JobDirectory::JobDirectory(std::filesystem::path path, uid_t owner) : path_(std::move(path)), owner_(owner) {}

JobDirectory::Contents JobDirectory::read() const {
  support::UniqueFd directory(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!directory || ::fstat(directory.get(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), path_.string());
  }
  if (!trusted(info, owner_)) {
    throw std::system_error(EPERM, std::generic_category(),
                            path_.string() + " is not owned by uid " + std::to_string(owner_) +
                                " or is writable by others");
  }
  // fdopendir takes the descriptor; a duplicate keeps ours for openat.
  std::unique_ptr<DIR, DirectoryCloser> listing(::fdopendir(::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0)));
  if (!listing) throw std::system_error(errno, std::generic_category(), path_.string());

  Contents contents;
  std::vector<std::string> names;
  while (dirent* item = ::readdir(listing.get())) {
    std::string name = item->d_name;
    // The length test drops a file called just ".plist". The temporary files of install() start
    // with a dot and end in ".new", so a half-written one is never picked up.
    if (name.size() > 6 && name.ends_with(".plist") && name[0] != '.') names.push_back(std::move(name));
  }
  // readdir gives no particular order; sorting makes the jobs and skip reports come out the same
  // each time.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto skip = [&](std::string reason) { contents.skipped.push_back({name, std::move(reason)}); };
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then rejects.
    // O_NOFOLLOW makes a symbolic link fail here.
    support::UniqueFd file(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat fileInfo {};
    if (!file || ::fstat(file.get(), &fileInfo) != 0) {
      skip(std::generic_category().message(errno));
      continue;
    }
    if (!S_ISREG(fileInfo.st_mode)) {
      skip("not a regular file");
      continue;
    }
    if (!trusted(fileInfo, owner_)) {
      skip("not owned by uid " + std::to_string(owner_) + " or writable by others");
      continue;
    }
    try {
      JobDefinition job = JobDefinition::parse(readAll(file.get(), 1u << 20));
      // Tying the file name to the label means no two files can define the same label, so callers
      // can use it as a key.
      if (name != job.label + ".plist") {
        skip("the file is not named after its label \"" + job.label + "\"");
        continue;
      }
      struct stat programInfo {};
      // stat follows symbolic links, so a linked program is judged by the file it leads to.
      if (::stat(job.program.c_str(), &programInfo) != 0) {
        skip(job.program.string() + ": " + std::generic_category().message(errno));
        continue;
      }
      if (!S_ISREG(programInfo.st_mode) || !trusted(programInfo, owner_)) {
        skip(job.program.string() + " is not a regular file owned by uid " + std::to_string(owner_) +
             " and writable by nobody else");
        continue;
      }
      contents.jobs.push_back(std::move(job));
    } catch (const std::exception& error) {
      skip(error.what());
    }
  }
  return contents;
}

void JobDirectory::install(const std::string& label, const std::string& propertyList) const {
  if (!JobDefinition::isServiceName(label)) throw JobDefinitionError("\"" + label + "\" is not a valid label");
  std::error_code error;
  // create_directories returns true only when it made something, so the mode of an existing
  // directory is left alone. The chmod makes the result independent of the umask.
  if (std::filesystem::create_directories(path_, error)) ::chmod(path_.c_str(), 0755);
  const std::filesystem::path final = path_ / (label + ".plist");
  const std::filesystem::path temporary = path_ / ("." + label + ".plist.new");
  ::unlink(temporary.c_str());
  // O_EXCL insists on creating the file, which is why a leftover from an interrupted install is
  // unlinked first.
  support::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) throw std::system_error(errno, std::generic_category(), temporary.string());
  const char* data = propertyList.data();
  std::size_t left = propertyList.size();
  while (left > 0) {
    ssize_t written = ::write(out.get(), data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      int saved = errno;
      ::unlink(temporary.c_str());
      throw std::system_error(saved, std::generic_category(), temporary.string());
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The order matters: the data must be on disk before the rename gives it the final name, so that
  // a crash does not leave an incomplete file there. errno is saved because the unlink may
  // overwrite it.
  if (::fsync(out.get()) != 0 || !out.close() || ::rename(temporary.c_str(), final.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(saved, std::generic_category(), final.string());
  }
}

// Returns false for an invalid label or a file that does not exist; other failures throw.
bool JobDirectory::remove(const std::string& label) const {
  if (!JobDefinition::isServiceName(label)) return false;
  const std::filesystem::path file = path_ / (label + ".plist");
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw std::system_error(errno, std::generic_category(), file.string());
}

} // namespace launchd
