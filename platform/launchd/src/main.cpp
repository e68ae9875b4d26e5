// zvlaunchd: listens on the Mach-service sockets of the registered jobs and starts a job when
// its first client connects.
#include "launchd/Launcher.h"
#include "launchd/ServiceOptions.h"

#include "log/LogSink.h"
#include "log/Logger.h"
#include "support/ProgramVersion.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  launchd::Launcher::Options options;
  double throttleSeconds = 10;
  CLI::App app("Starts registered launch services on demand", "zvlaunchd");
  app.add_option("--jobs", options.jobDirectory, "Directory of the job property lists")->capture_default_str();
  app.add_option("--mach-services", options.machServiceDirectory, "Directory of the Mach-service sockets")
      ->capture_default_str();
  app.add_option("--throttle-interval", throttleSeconds, "Least time between two starts of a job, in seconds")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  launchd::ServiceOptions::addLogLevelTo(app);
  app.set_version_flag("-V,--version", std::string("zvlaunchd ") + support::kProgramVersion);
  // Returns from main here for --help, --version and bad arguments, so no launcher is built;
  // options and throttleSeconds hold the user's values only from this point on.
  CLI11_PARSE(app, argc, argv);
  oslog::setStandardErrorLimit(oslog::kDefaultStandardErrorLimit);
  // The cast drops fractions of a millisecond: 0.0015 seconds becomes 1 ms, the default 10 becomes
  // 10000. The range check above keeps the product at 3600000 or less.
  options.throttleInterval = std::chrono::milliseconds(static_cast<long long>(throttleSeconds * 1000));

  try {
    launchd::Launcher launcher(options);
    launcher.run();
  } catch (const std::exception& error) {
    // An exception from the constructor or from run() ends up here as one record; error is the
    // highest level, so no --log-level setting hides it.
    oslog::Logger(std::string(oslog::kSubsystem), "launchd").error("zvlaunchd: {}", error.what());
    return 1;
  }
  return 0;
}
