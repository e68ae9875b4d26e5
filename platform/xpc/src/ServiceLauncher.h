#pragma once

#include "xpc/Environment.h"

#include "UniqueFd.h"

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

namespace xpc::detail {

// Starts this process's XPC services, one private instance per name, and opens connections
// to them through the socket each was started with.
class ServiceLauncher {
public:
  static ServiceLauncher& shared();

  // Our end of a new connection to the service; an invalid descriptor (with `error`) when
  // the service cannot be started or reached.
  UniqueFd connect(const std::string& name, const Environment& environment, std::string& error);

private:
  struct Instance {
    pid_t pid = -1;
    UniqueFd rendezvous;
    UniqueFd pidfd;
    std::uint64_t watch = 0;
  };

  bool spawn(const std::string& name, const Environment& environment, std::string& error);
  void reap(const std::string& name, pid_t pid);

  std::mutex mutex_;
  std::map<std::string, Instance> instances_;
};

} // namespace xpc::detail
