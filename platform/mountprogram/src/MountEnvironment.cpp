/*
 * Finds the directories this installation uses, from built-in defaults or from a configuration
 * file in the program's own bundle. ofRunningProgram() locates the bundle through the running
 * executable, and load() opens the file step by step and checks it before any value is taken. A
 * missing file or Resources directory means the defaults, while any other problem throws
 * EnvironmentError. xpcEnvironment() then turns the result into the settings for XPC connections.
 */
#include "mountprogram/MountEnvironment.h"

#include "support/UniqueFd.h"
#include "xpc/IdentityRegistry.h"
#include "xpc/ProcessPeerVerifier.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace mountprogram {

namespace {

constexpr std::size_t kMaximumSize = 64 * 1024;

// Opens `name` below `directory` (or the absolute `name` when directory is -1) without
// following a link; -1 with errno set when it cannot.
support::UniqueFd openBelow(int directory, const std::string& name, int flags) {
  // O_NOFOLLOW covers only the last part of the path. That is why load() opens Resources and the
  // file one at a time, each below the descriptor before it.
  return support::UniqueFd(::openat(directory < 0 ? AT_FDCWD : directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

// Works on an open descriptor, so the object checked is the one read afterwards, even if its name
// is replaced meanwhile. Mode 0644 passes and 0664 fails, because the group could write.
void requireOwned(int fd, uid_t owner, const std::string& what) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw EnvironmentError(what + ": " + std::strerror(errno));
  if (info.st_uid != owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw EnvironmentError(what + " may be changed by others than its owner");
  }
}

std::string readAll(int fd, const std::string& what) {
  std::string text;
  char chunk[4096];
  while (true) {
    ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw EnvironmentError(what + ": " + std::strerror(errno));
    if (count == 0) return text;
    text.append(chunk, static_cast<std::size_t>(count));
    // Tested after each chunk, so a file that keeps growing stops the loop at most one chunk past
    // the limit.
    if (text.size() > kMaximumSize) throw EnvironmentError(what + " is too large");
  }
}

// A missing key leaves `into` at its default. A relative path is refused, since its meaning would
// depend on the working directory.
void take(const nlohmann::json& document, const char* key, std::filesystem::path& into, const std::string& what) {
  auto found = document.find(key);
  if (found == document.end()) return;
  if (!found->is_string()) throw EnvironmentError(what + ": \"" + key + "\" is not a string");
  std::filesystem::path path = found->get<std::string>();
  if (!path.is_absolute()) throw EnvironmentError(what + ": \"" + key + "\" is not an absolute path");
  // Works on the text alone: "/srv/a/../b" becomes "/srv/b", and links are not resolved.
  into = path.lexically_normal();
}

// .../Orvelfs.app/Contents/Resources/orvelfs.app/Contents names .../Orvelfs.app; a
// Contents directory outside any bundle names itself.
std::filesystem::path outermostBundle(const std::filesystem::path& contents) {
  // The walk goes upwards and overwrites each earlier match, so the last one kept is the outermost
  // bundle. It ends at the root, where no relative part is left.
  std::filesystem::path found = contents;
  for (std::filesystem::path at = contents; at.has_relative_path(); at = at.parent_path()) {
    if (at.extension() == ".app") found = at;
  }
  return found;
}

} // namespace

// `contents` must name the bundle's Contents directory, which has to exist. Ownership is checked
// only once a file has been found; with the defaults there is nothing to check.
MountEnvironment MountEnvironment::load(const std::filesystem::path& contents, uid_t owner) {
  MountEnvironment environment;
  environment.installation = outermostBundle(contents);
  const std::string what = (contents / "Resources" / kFileName).string();
  support::UniqueFd contentsFd = openBelow(-1, contents.string(), O_RDONLY | O_DIRECTORY);
  if (!contentsFd) throw EnvironmentError(contents.string() + ": " + std::strerror(errno));
  support::UniqueFd resources = openBelow(contentsFd.get(), "Resources", O_RDONLY | O_DIRECTORY);
  if (!resources) {
    if (errno == ENOENT) return environment;
    throw EnvironmentError(what + ": " + std::strerror(errno));
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the test for a regular file
  // then rejects it.
  support::UniqueFd file = openBelow(resources.get(), kFileName, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (errno == ENOENT) return environment;
    throw EnvironmentError(what + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw EnvironmentError(what + " is not a regular file");
  // Both directories are checked too, because whoever can write to one of them could put another
  // file in place.
  requireOwned(contentsFd.get(), owner, contents.string());
  requireOwned(resources.get(), owner, (contents / "Resources").string());
  requireOwned(file.get(), owner, what);

  // With exceptions turned off, bad JSON gives a discarded value. It is no object, so an empty or
  // broken file fails in the next test.
  nlohmann::json document = nlohmann::json::parse(readAll(file.get(), what), nullptr, false);
  if (!document.is_object()) throw EnvironmentError(what + " is not a JSON object");
  // An unknown key is an error, so a misspelt name does not silently leave a default in force.
  for (const auto& [key, value] : document.items()) {
    if (key != "machServices" && key != "identities" && key != "volumes" && key != "log") {
      throw EnvironmentError(what + ": unknown key \"" + key + "\"");
    }
  }
  take(document, "machServices", environment.machServiceDirectory, what);
  take(document, "identities", environment.identityRegistry, what);
  take(document, "volumes", environment.volumesDirectory, what);
  take(document, "log", environment.serviceLog, what);
  // Set last, as the sign that a file was read; FailureText takes an empty value to mean the
  // defaults.
  environment.file = what;
  return environment;
}

MountEnvironment MountEnvironment::ofRunningProgram() {
  std::error_code error;
  // Contents/MacOS/<executable>: the kernel's record of what runs, not argv[0].
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw EnvironmentError("cannot find the running executable: " + error.message());
  // Two steps up lead from Contents/MacOS/NAME to Contents.
  return load(executable.parent_path().parent_path());
}

// The owner is fixed at user id 0 for both the service directory and the identity registry,
// whatever owner load() was given.
xpc::Environment MountEnvironment::xpcEnvironment() const {
  xpc::Environment environment;
  environment.machServiceDirectory = machServiceDirectory;
  environment.machServiceOwner = 0;
  environment.peerVerifier = std::make_shared<const xpc::ProcessPeerVerifier>(xpc::IdentityRegistry(identityRegistry, 0));
  return environment;
}

} // namespace mountprogram
