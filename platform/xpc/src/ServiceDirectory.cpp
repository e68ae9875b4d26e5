/*
 * Opens the directory that holds service sockets, checks its owner and mode, and then binds,
 * connects to and removes sockets in it by name. Everything after opening goes through the held
 * descriptor, so renaming or replacing the directory's path later doesn't redirect it. Failures
 * come back as an error text with an empty or false result, and a directory that failed to open
 * must not be used to connect or bind.
 */
#include "ServiceDirectory.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xpc::detail {

namespace {

std::string describe(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The link itself is examined, not its target, so a symbolic link to a suitable socket is refused
// too.
bool isOwnedSocket(int directory, const std::string& name, uid_t owner, std::string& error) {
  struct stat info {};
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    error = describe(name, errno);
    return false;
  }
  if (!S_ISSOCK(info.st_mode) || info.st_uid != owner) {
    error = name + " is not a socket of uid " + std::to_string(owner);
    return false;
  }
  return true;
}

} // namespace

ServiceDirectory ServiceDirectory::open(const std::filesystem::path& path, uid_t owner, bool create,
                                        std::string& error) {
  ServiceDirectory directory;
  directory.owner_ = owner;
  // True only if this call created the directory: the mode of one that already existed is never
  // adjusted below.
  bool made = create && ::mkdir(path.c_str(), 0755) == 0;
  // ENOENT means a parent is missing. Errors from creating the parents can be ignored, because the
  // open below then fails and reports it.
  if (create && !made && errno == ENOENT) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    made = ::mkdir(path.c_str(), 0755) == 0;
  }
  // A symbolic link as the last component is refused, and the checks that follow apply to the very
  // directory opened here.
  directory.fd_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!directory.fd_ || ::fstat(directory.fd_.get(), &info) != 0) {
    error = describe("service directory " + path.string(), errno);
    directory.fd_.reset();
    return directory;
  }
  // A directory made under a tight umask still has to let clients in.
  if (made && info.st_uid == owner && (info.st_mode & 07777) != 0755 && ::fchmod(directory.fd_.get(), 0755) == 0) {
    // Keeps the file type and takes over the new permissions, so the check below sees the mode now
    // in force: 0700 made under umask 077 becomes 0755.
    info.st_mode = (info.st_mode & ~07777) | 0755;
  }
  if (info.st_uid != owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "service directory " + path.string() + " is not owned by uid " + std::to_string(owner) +
            " or is writable by others";
    directory.fd_.reset();
  }
  return directory;
}

// Naming the directory by descriptor also keeps the address short whatever the real path's length.
// With descriptor 7 the prefix takes 16 of the 108 bytes in sun_path, and one goes to the
// terminating null, leaving 91 for the name.
bool ServiceDirectory::addressOf(const std::string& name, sockaddr_un& address) const {
  address = {};
  address.sun_family = AF_UNIX;
  std::string text = "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + name;
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The ownership check comes before connecting, so a socket put there by another user is not
// contacted. The socket returned is in blocking mode, which the send timeout needs to bound the
// connect.
UniqueFd ServiceDirectory::connect(const std::string& name, std::string& error) const {
  sockaddr_un address;
  if (!addressOf(name, address)) {
    error = "service name too long";
    return {};
  }
  if (!isOwnedSocket(fd_.get(), name, owner_, error)) return {};
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) {
    error = std::strerror(errno);
    return {};
  }
  // A busy server's backlog may be full for a moment: wait for room, but not for ever.
  timeval patience{5, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  int connected;
  do {
    connected = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    error = std::strerror(errno);
    return {};
  }
  return socket;
}

bool ServiceDirectory::bind(int socket, const std::string& name, std::string& error) const {
  sockaddr_un address;
  if (!addressOf(name, address)) {
    error = "service name too long";
    return false;
  }
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EADDRINUSE) {
      error = std::strerror(errno);
      return false;
    }
    // A socket file left behind by a server that has gone may be replaced; a live one not.
    UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      error = "another server listens on it";
      return false;
    }
    struct stat info {};
    // Only a socket is cleared away; a regular file, directory or symbolic link under this name
    // stays, and binding fails.
    if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(info.st_mode)) {
      error = "something other than a socket is in the way";
      return false;
    }
    // bind never replaces an existing file, so the old name has to go first. If another server
    // takes the name in between, the second bind fails and that is reported.
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 ||
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = std::strerror(errno);
      return false;
    }
  }
  // Anyone may connect; the peer requirement decides who is served. The mode is set on what
  // was just bound, never through a link.
  UniqueFd bound(::openat(fd_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  // Connecting needs write permission on the socket file, which the umask may have withheld. The
  // change goes through /proc because fchmod refuses an O_PATH descriptor. If it fails, the name
  // is removed again.
  if (!bound || ::fstat(bound.get(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
      ::chmod(("/proc/self/fd/" + std::to_string(bound.get())).c_str(), 0666) != 0) {
    error = "cannot open the socket to everyone";
    remove(name);
    return false;
  }
  return true;
}

// Does nothing when the directory isn't open or the name is not a socket, and ignores a failed
// unlink.
void ServiceDirectory::remove(const std::string& name) const noexcept {
  struct stat info {};
  if (fd_ && ::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode)) {
    ::unlinkat(fd_.get(), name.c_str(), 0);
  }
}

} // namespace xpc::detail
