#pragma once

// Where a blessing test keeps everything, below one temporary prefix: the host's bundled
// helpers, the privileged helper directory, the job directory and the Mach services. The
// test and its blessing caller (BlessingTestCaller.cpp) both lay it out from here.

#include "launchd/Blesser.h"

#include "xpc/Environment.h"

#include <filesystem>
#include <string>
#include <vector>

namespace blessingtest {

struct BlessingLayout {
  std::filesystem::path prefix;
  std::filesystem::path registry;
  std::string groupPrefix;

  std::filesystem::path sources() const { return prefix / "host" / "LaunchServices"; }
  std::filesystem::path helpers() const { return prefix / "PrivilegedHelperTools"; }
  std::filesystem::path jobs() const { return prefix / "LaunchDaemons"; }
  std::filesystem::path mach() const { return prefix / "mach"; }

  launchd::Blesser::Options blesserOptions() const {
    launchd::Blesser::Options options;
    options.helperSourceDirectory = sources();
    options.helperDirectory = helpers();
    options.jobDirectory = jobs();
    options.identityRegistry = registry;
    options.identityGroupPrefix = groupPrefix;
    std::vector<std::string> roots = {"--mach-services", mach().string(), "--identities", registry.string()};
    options.programArguments["zvbroker"] = roots;
    roots.insert(roots.end(), {"--images", (prefix / "images").string(), "--volumes", (prefix / "Volumes").string()});
    options.programArguments["zvdaemon"] = roots;
    return options;
  }

  xpc::Environment clientEnvironment() const {
    xpc::Environment environment;
    environment.machServiceDirectory = mach();
    environment.machServiceOwner = 0;
    return environment;
  }
};

} // namespace blessingtest
