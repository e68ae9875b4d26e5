#pragma once

#include "ZVInstaller/PrivilegedHelper.h"

#include "ZVXPC/XPCMessageRouter.h"

#include "concurrency/Task.h"
#include "xpc/Environment.h"

#include <chrono>
#include <functional>
#include <vector>

namespace ZVInstaller {

// The installer's "install": every helper whose installed version is not the one shipped
// (or every helper, when forced) is blessed, one after the other; the request fails with
// the identifiers of those that could not be installed, in list order.
class Installer {
public:
  static constexpr std::chrono::seconds kVersionTimeout{10};

  // Blesses one helper; throws on failure.
  using Bless = std::function<void(const PrivilegedHelper&)>;

  struct Configuration {
    std::vector<PrivilegedHelper> helpers = PrivilegedHelper::all();
    // Where the helpers' Mach services are.
    xpc::Environment serviceEnvironment = xpc::Environment::current();
    std::chrono::nanoseconds versionTimeout = kVersionTimeout;
    Bless bless;
  };

  explicit Installer(Configuration configuration) : configuration_(std::move(configuration)) {}
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Registers "install". The installer must outlive the router's use of it.
  void registerHandlers(ZVXPC::XPCMessageRouter& router);

  concurrency::Task<void> install(bool force);

private:
  Configuration configuration_;
};

} // namespace ZVInstaller
