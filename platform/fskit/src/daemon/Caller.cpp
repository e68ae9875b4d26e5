#include "Caller.h"

#include "privileged/ProcessFacts.h"

#include <pwd.h>

#include <vector>

namespace fskit {

std::optional<Caller> Caller::of(const xpc::PeerProcess& peer) {
  if (peer.pid <= 0 || peer.pidfd < 0) return std::nullopt;
  auto credentials = privileged::ProcessFacts::credentials(peer.pid, peer.pidfd);
  auto groups = privileged::ProcessFacts::groups(peer.pid, peer.pidfd);
  if (credentials && groups) return Caller{peer.uid, credentials->realGroup, std::move(*groups)};
  // Gone since it connected: what it asked is still carried out (a failing
  // module gives the device back), under the user's own group.
  if (!privileged::ProcessFacts::alive(peer.pidfd)) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(peer.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
      return Caller{peer.uid, found->pw_gid, {}};
  }
  return std::nullopt;
}

} // namespace fskit
