#pragma once

#include "xpc/IdentityRegistry.h"
#include "xpc/PeerVerifier.h"

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace xpc {

// Identifies a peer by the effective group it connected with, which must be the group of
// one registry entry. As a second check, the process behind the pinned pidfd must still run
// that entry's executable (/proc/<pid>/exe): the file installed at its registered path,
// owned by the registry's owner, writable by nobody else, set-group-ID to the group and
// unchanged since it was registered; and its real group must differ (it entered the group
// through the set-group-ID bit, in secure-execution mode). Reading another user's
// set-group-ID process needs root, as Mach-service listeners run.
// Digests are remembered per file version (inode, size, modification and change times), so
// a process that connects again is not hashed again.
class ProcessPeerVerifier final : public PeerVerifier {
public:
  explicit ProcessPeerVerifier(IdentityRegistry registry = IdentityRegistry());
  PeerVerdict identify(const PeerProcess& peer) const override;

private:
  // The digest of a file that has not changed since it was hashed.
  std::optional<std::string> digestOf(int fd, const struct stat& info) const;

  IdentityRegistry registry_;
  struct FileVersion {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified;
    std::int64_t changed;
    auto operator<=>(const FileVersion&) const = default;
  };
  mutable std::mutex mutex_;
  mutable std::map<FileVersion, std::string> digests_;
};

} // namespace xpc
