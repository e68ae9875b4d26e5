// The installer's side of blessing for tests, installed set-group-ID to the group of a
// registered identity, as the installer runs:
//   install <prefix> <registry> <group prefix> <force: 0|1>  runs "install"
//   bless <prefix> <registry> <group prefix> <label>         blesses one helper, prints why not
// Exit 0 when done, 1 when it failed, 64 on bad usage.
#include "BlessingLayout.h"

#include "ZVInstaller/Installer.h"

#include "Common/XPCProtocol/Install.h"

#include "launchd/Authorization.h"
#include "launchd/Blesser.h"

#include "concurrency/BlockOn.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

// Leak checking traces the process, which a set-group-ID process does not allow.
extern "C" const char* __lsan_default_options() { return ::getegid() != ::getgid() ? "detect_leaks=0" : ""; }

int main(int argc, char** argv) {
  if (argc != 6) return 64;
  const std::string operation = argv[1];
  const blessingtest::BlessingLayout layout{argv[2], argv[3], argv[4]};
  auto blesser = std::make_shared<launchd::Blesser>(layout.blesserOptions());
  if (operation == "install") {
    ZVInstaller::Installer::Configuration configuration;
    configuration.serviceEnvironment = layout.clientEnvironment();
    configuration.versionTimeout = std::chrono::seconds(20);
    configuration.bless = [blesser](const ZVInstaller::PrivilegedHelper& helper) { helper.bless(*blesser); };
    ZVInstaller::Installer installer(std::move(configuration));
    try {
      concurrency::blockOn(installer.install(std::string(argv[5]) == "1"));
      return 0;
    } catch (const ZVXPC::XPCProtocol::Install::Error&) {
      return 1;
    }
  }
  if (operation == "bless") {
    int status = -1;
    auto authorization = launchd::Authorization::create(status);
    if (!authorization) return 1;
    try {
      blesser->bless(argv[5], &*authorization);
      return 0;
    } catch (const launchd::BlessError& error) {
      std::printf("refused: %s\n", error.what());
      return 1;
    }
  }
  return 64;
}
