// zvfskitd: the FSKit stand-in's daemon. Mounts resources with the module
// registered for their type and unmounts them again, on the Mach service
// "fskitd"; launchd starts it on demand.
#include "MountDaemon.h"

#include "launchd/ServiceOptions.h"

#include "log/Logger.h"
#include "support/ProgramVersion.h"

#include <CLI/CLI.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  launchd::ServiceOptions service;
  std::vector<std::string> modules;
  double mountTimeoutSeconds = 60;
  std::string volumes = "/Volumes";
  bool usersMayAllowOther = false;
  unsigned mountsPerUser = 16;
  CLI::App app("Mounts volumes with file-system modules", "zvfskitd");
  service.addTo(app);
  app.set_version_flag("-V,--version", std::string("zvfskitd ") + support::kProgramVersion);
  app.add_option("--module", modules, "A module executable for a file-system type, as TYPE=EXECUTABLE")
      ->required();
  app.add_option("--mount-timeout", mountTimeoutSeconds, "Seconds a module may take to mount before it is killed")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  app.add_option("--volumes", volumes, "The directory that holds the volumes, never a mount point itself")
      ->capture_default_str();
  app.add_flag("--users-may-allow-other", usersMayAllowOther,
               "Users other than root may open their volumes to others with -o allow_other");
  app.add_option("--max-mounts-per-user", mountsPerUser,
                 "Volumes one user other than root may have mounted or being mounted at once")
      ->check(CLI::Range(1u, 100000u))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  fskit::MountDaemon::Configuration configuration;
  for (const auto& module : modules) {
    auto separator = module.find('=');
    std::filesystem::path executable = separator == std::string::npos ? "" : module.substr(separator + 1);
    if (separator == 0 || !executable.is_absolute()) {
      std::fprintf(stderr, "zvfskitd: --module wants TYPE=/absolute/executable, not %s\n", module.c_str());
      return 64;
    }
    configuration.modules[module.substr(0, separator)] = executable;
  }
  configuration.machServiceDirectory = service.machServiceDirectory;
  configuration.identityRegistry = service.identityRegistry;
  configuration.environment = service.environment();
  configuration.volumes = volumes;
  configuration.usersMayAllowOther = usersMayAllowOther;
  configuration.mountsPerUser = mountsPerUser;
  configuration.mountTimeout = std::chrono::milliseconds(static_cast<long long>(mountTimeoutSeconds * 1000));

  // Each mounted volume keeps a descriptor (its module's pidfd): as many as the system lets us.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  try {
    auto daemon = std::make_shared<fskit::MountDaemon>(std::move(configuration));
    daemon->listen();
    // Requests are served on the daemon's workers for good.
    for (;;)
      ::pause();
  } catch (const std::exception& error) {
    oslog::Logger(std::string(oslog::kSubsystem), "fskitd").error("zvfskitd: {}", error.what());
    return 1;
  }
}
