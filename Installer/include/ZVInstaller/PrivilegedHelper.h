#pragma once

#include "launchd/Blesser.h"

#include "concurrency/Task.h"
#include "xpc/Environment.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ZVInstaller {

// One launch service the installer installs.
class PrivilegedHelper {
public:
  PrivilegedHelper(std::string identifier, std::int64_t version, std::string machService)
      : identifier_(std::move(identifier)), version_(version), machService_(std::move(machService)) {}

  // The launchd label and blessing identifier, equal to the service's name.
  const std::string& identifier() const noexcept { return identifier_; }
  // The version this installer ships.
  std::int64_t version() const noexcept { return version_; }
  // The Mach service asked for "version".
  const std::string& machService() const noexcept { return machService_; }

  // zvdaemon, then zvbroker.
  static const std::vector<PrivilegedHelper>& all();

  // The version the installed service reports, or nothing when it cannot be learnt within
  // `timeout` (a hung service must not hang the install). Never fails.
  concurrency::Task<std::optional<std::int64_t>> installedVersion(xpc::Environment environment,
                                                                  std::chrono::nanoseconds timeout) const;

  // Blesses the service into the system domain with the process's one authorization, made
  // on first use. Throws launchd::BlessError.
  void bless(const launchd::Blesser& blesser) const;

private:
  std::string identifier_;
  std::int64_t version_;
  std::string machService_;
};

} // namespace ZVInstaller
