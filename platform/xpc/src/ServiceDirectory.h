#pragma once

#include "UniqueFd.h"

#include <sys/types.h>
#include <sys/un.h>

#include <filesystem>
#include <string>

namespace xpc::detail {

// The directory of Mach-service sockets. It is believed only when it is a real directory
// (not a symbolic link) owned by the service owner and writable by nobody else; then nobody
// but that owner can plant or swap a socket in it. Sockets in it are reached through the
// open directory, so no path component is looked up twice.
class ServiceDirectory {
public:
  // Opens and checks `path`; with `create`, makes it (and missing parents) first, mode 0755.
  // An invalid result carries the reason in `error`.
  static ServiceDirectory open(const std::filesystem::path& path, uid_t owner, bool create, std::string& error);

  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

  // Connects a new blocking SEQPACKET socket to the socket `name`, which must be a socket
  // (not a link) owned by the owner. Invalid with `error` otherwise.
  UniqueFd connect(const std::string& name, std::string& error) const;
  // Binds `socket` as `name`, replacing a socket file nobody listens on any more, and lets
  // everyone connect to it (the listener decides whom it serves).
  bool bind(int socket, const std::string& name, std::string& error) const;
  // Removes `name` if it is a socket.
  void remove(const std::string& name) const noexcept;

private:
  // "/proc/self/fd/<fd>/<name>": a socket address that resolves through the open directory.
  bool addressOf(const std::string& name, sockaddr_un& address) const;

  UniqueFd fd_;
  uid_t owner_ = 0;
};

} // namespace xpc::detail
