#include "Caller.h"

#include <pwd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fskit {

namespace {

// The first number after `key` in a /proc status-like file.
std::optional<long long> field(const std::string& path, std::string_view key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with(key)) continue;
    std::istringstream values(line.substr(key.size()));
    long long value = 0;
    if (values >> value) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace

std::optional<Caller> Caller::of(const xpc::PeerProcess& peer) {
  if (peer.pid <= 0 || peer.pidfd < 0) return std::nullopt;
  auto realGroup = field("/proc/" + std::to_string(peer.pid) + "/status", "Gid:");
  // Read after the status: the pidfd still naming that pid means the status was the pinned process's.
  auto pinned = field("/proc/self/fdinfo/" + std::to_string(peer.pidfd), "Pid:");
  if (realGroup && pinned && *pinned == peer.pid) return Caller{peer.uid, static_cast<gid_t>(*realGroup)};
  // Gone since it connected: what it asked is still carried out (a failing
  // module gives the device back), under the user's own group.
  if (pinned && *pinned == -1) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(peer.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
      return Caller{peer.uid, found->pw_gid};
  }
  return std::nullopt;
}

} // namespace fskit
