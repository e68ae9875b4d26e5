#pragma once

#include <chrono>

#include "xpc/PeerVerifier.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace xpc {

// Where connections find services and how they judge peers. Services use the process-wide
// default (the real locations); tests hand their own to the factories.
struct Environment {
  // A listening socket per Mach service name, in a directory owned by the service owner and
  // writable by nobody else (listeners create it 0755; clients and listeners refuse any
  // other, and never follow a link there).
  std::filesystem::path machServiceDirectory = "/run/orvelfs/mach";
  // Where XPC service executables live; empty: "XPCServices" beside the running executable.
  std::filesystem::path xpcServiceDirectory;
  // The user a Mach service's server must run as.
  uid_t machServiceOwner = 0;
  // Identifies peers for requirements; null: the identity registry at its default root.
  std::shared_ptr<const PeerVerifier> peerVerifier;
  // At most one line per user and interval tells of refused peers; the next one says how
  // many were held back.
  std::chrono::steady_clock::duration refusalLogInterval = std::chrono::seconds(10);

  // The environment factories use when given none.
  static Environment current();
  static void setCurrent(Environment environment);
};

} // namespace xpc
