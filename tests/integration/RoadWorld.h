// A private world for the road of a mount, as root: copies of the built services, the
// module and the host application's bundle (library and mount program), installed
// root-owned and set-group-ID to identity groups of their own in a private registry; a
// zvlaunchd that starts zvdaemon, zvbroker and zvfskitd on demand on a private service
// directory. Tearing it down leaves no mount, loop device, process, group or file behind.
#pragma once

#include "../launchd/LaunchdProcess.h"
#include "../xpc/TestSupport.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace roadtest {

// Where the build put what the world copies.
struct BuiltPrograms {
  std::filesystem::path daemon;
  std::filesystem::path broker;
  std::filesystem::path launchd;
  std::filesystem::path fskitd;
  std::filesystem::path module;
  std::filesystem::path diskImageTool;
  std::filesystem::path bundleContents; // Orvelfs.app/Contents
};

// The programs this build made (paths compiled in by the test's CMakeLists.txt).
BuiltPrograms builtPrograms();

class RoadWorld {
public:
  // Only as root. `fskitdOptions` are added to zvfskitd's command line: by
  // default users may open their volumes to others, so that a test, as root,
  // can look into them.
  explicit RoadWorld(const BuiltPrograms& built, std::vector<std::string> fskitdOptions = {"--users-may-allow-other"});
  ~RoadWorld();
  RoadWorld(const RoadWorld&) = delete;
  RoadWorld& operator=(const RoadWorld&) = delete;

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path volumes() const { return root_ / "Volumes"; }
  std::filesystem::path images() const { return root_ / "images"; }
  std::filesystem::path mach() const { return root_ / "mach"; }
  // The bundle copy's Frameworks, where file systems find the library.
  std::filesystem::path frameworks() const { return root_ / "Orvelfs.app" / "Contents" / "Frameworks"; }
  std::filesystem::path mountProgram() const;
  launchtest::LaunchdProcess& launchd() { return *launchd_; }
  // Ends zvlaunchd with `signal`; throws unless every service it started ends with it.
  void stopLaunchd(int signal);
  // Starts it (again) on the same jobs; throws unless it listens on every service.
  void startLaunchd();

  // What a mount leaves in the system: mount points at or below the world's root, loop
  // devices backed by its images, processes of its module or its mount program (the
  // services stay, as launchd keeps them).
  std::vector<std::filesystem::path> mounts() const;
  std::vector<std::string> loopDevices() const;
  // Disk images left in zvdaemon's image directory.
  std::vector<std::string> imageFiles() const;
  std::vector<pid_t> processes() const;
  // Processes of one of the world's programs ("zvfsmodule", "zvdaemon", ...).
  std::vector<pid_t> processesOf(const std::string& program) const;
  // Whether none of them is left (checked until `timeout`).
  bool leavesNothingBehind(std::chrono::milliseconds timeout) const;

private:
  std::filesystem::path install(const std::filesystem::path& source, const std::filesystem::path& target,
                                const std::string& identifier);
  void registerJob(const std::string& label, const std::string& machService, std::vector<std::string> arguments);
  void cleanUp();
  // Processes running any program below the root.
  std::vector<pid_t> processesRunning(const std::function<bool(const std::filesystem::path&)>& chosen) const;

  std::filesystem::path root_;
  std::vector<std::string> launchdArguments_;
  std::vector<std::unique_ptr<xpctest::TestAccount>> groups_;
  std::unique_ptr<launchtest::LaunchdProcess> launchd_;
  // Stopped ones, whose output is still read: a module of their run keeps their stderr and
  // must not find it a pipe nobody reads (the installed services write to a log file).
  std::vector<std::unique_ptr<launchtest::LaunchdProcess>> stoppedLaunchds_;
};

// Polls `condition` until it holds or `timeout` passed.
template <class Condition> bool eventually(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

} // namespace roadtest
