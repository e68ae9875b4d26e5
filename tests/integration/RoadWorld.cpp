/*
 * Builds a throw-away directory tree under the temporary directory, fills it with program copies,
 * job files and an identity registry, and runs a launchd on it. The constructor goes through
 * install and registerJob first and starts launchd last, when the jobs and directories it is
 * pointed at exist. The queries keep no records: they read the kernel's mount table, /sys/block
 * and /proc afresh and pick out what lies below root_. cleanUp relies on the same queries, so it
 * also finds what a failed test left running or mounted.
 */
#include "RoadWorld.h"

#include "Common/LaunchServiceParameters.h"

#include "launchd/JobDirectory.h"
#include "xpc/IdentityRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace roadtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace Parameters = ZVCommon::LaunchServiceParameters;

namespace {

constexpr const char* kTeam = "K9WQ2ZR7HD";

// Works in one pass, so the ampersand of an inserted entity is not escaped again. Quotes stay as
// they are: the result suits element text, not attribute values.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// create_directories is subject to the umask, so the mode is set explicitly. Only the last
// component gets it, which is why the constructor lists each nested directory, parents first.
void makeDirectory(const fs::path& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(0755));
}

// The added slash keeps a sibling out: /tmp/ab is not within /tmp/a. The comparison is on text
// only, and root must not be empty, or the prefix "/" would match every absolute path.
bool within(const fs::path& path, const fs::path& root) {
  auto text = path.string();
  auto prefix = root.string();
  return text == prefix || text.starts_with(prefix + "/");
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash in
// octal escapes.
std::string unescapeMountPoint(const std::string& field) {
  std::string out;
  for (std::size_t at = 0; at < field.size(); ++at) {
    // For a\040b the digits 040 are octal for 32, a space; skipping three more characters goes on
    // at b. A backslash with fewer than three characters after it is copied unchanged.
    if (field[at] == '\\' && at + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(at + 1, 3), nullptr, 8));
      at += 3;
    } else {
      out += field[at];
    }
  }
  return out;
}

} // namespace

BuiltPrograms builtPrograms() {
  // Positional: the order must follow the members of BuiltPrograms, as swapped paths would still
  // compile.
  return {ZVDAEMON_PATH, ZVBROKER_PATH, ZVLAUNCHD_PATH, ZVFSKITD_PATH, ZVFSMODULE_PATH, ZV_HDIUTIL_PATH,
          ORVELFS_BUNDLE_CONTENTS};
}

RoadWorld::RoadWorld(const BuiltPrograms& built, std::vector<std::string> fskitdOptions) {
  // mkdtemp replaces the X characters in place, so afterwards the string holds the real path.
  std::string pattern = (fs::temp_directory_path() / "orvelfs-road-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // The destructor does not run for an object whose constructor threw, so the handler has to clean
  // up the half-built world itself.
  try {
    // mkdtemp makes the directory with mode 0700, which would keep other accounts from reaching
    // anything below it.
    fs::permissions(root_, fs::perms(0755));
    for (const char* directory : {"mach", "jobs", "images", "Volumes", "programs"}) makeDirectory(root_ / directory);

    // The host application's bundle: the library, and the mount program where the
    // library's relative path leads, with the world's roots beside it.
    const fs::path contents = root_ / "Orvelfs.app" / "Contents";
    const fs::path app = contents / "Resources" / "orvelfs.app" / "Contents";
    for (const fs::path& directory : {contents.parent_path(), contents, contents / "Frameworks", contents / "Resources",
                                      app.parent_path(), app, app / "MacOS", app / "Resources"}) {
      makeDirectory(directory);
    }
    // Under its soname, the name the file systems were linked against.
    xpctest::installExecutable(built.bundleContents / "Frameworks" / "liborvelfs3.so",
                               contents / "Frameworks" / "liborvelfs3.so.3", std::nullopt);
    install(built.bundleContents / "Resources" / "orvelfs.app" / "Contents" / "MacOS" / "orvelfs",
            app / "MacOS" / "orvelfs", "io.zelvoxa.variant.orvelfs.app");
    // The mount program's settings name the same directories that the services get on their
    // command lines; change them together.
    std::ofstream(app / "Resources" / "Environment.json")
        << "{\"machServices\": \"" << mach().string() << "\", \"identities\": \"" << (root_ / "identities").string()
        << "\", \"volumes\": \"" << volumes().string() << "\"}\n";

    fs::path module = install(built.module, root_ / "programs" / "zvfsmodule", "zvfsmodule");
    fs::path daemon = install(built.daemon, root_ / "programs" / "zvdaemon", "zvdaemon");
    fs::path broker = install(built.broker, root_ / "programs" / "zvbroker", "zvbroker");
    // This service and the disk image tool are only copied: they get no group and no registry
    // entry.
    fs::path fskitd = root_ / "programs" / "zvfskitd";
    xpctest::installExecutable(built.fskitd, fskitd, std::nullopt);
    fs::path tool = root_ / "programs" / "zv-hdiutil";
    xpctest::installExecutable(built.diskImageTool, tool, std::nullopt);

    registerJob("zvdaemon", Parameters::kDaemonMachService,
                {daemon.string(), "--images", images().string(), "--volumes", volumes().string(), "--disk-image-tool",
                 tool.string()});
    registerJob("zvbroker", Parameters::kBrokerMachService, {broker.string()});
    std::vector<std::string> fskitdArguments{fskitd.string(), "--volumes", volumes().string(), "--module",
                                             "orvelfs=" + module.string()};
    fskitdArguments.insert(fskitdArguments.end(), fskitdOptions.begin(), fskitdOptions.end());
    registerJob("zvfskitd", "fskitd", std::move(fskitdArguments));

    // launchd runs from the build's own path, not from a copy below root_, so processesRunning
    // never finds it; it is ended through launchd_ alone.
    launchdArguments_ = {built.launchd.string(), "--jobs", (root_ / "jobs").string(), "--mach-services",
                         mach().string(), "--throttle-interval", "0"};
    startLaunchd();
  } catch (...) {
    cleanUp();
    throw;
  }
}

RoadWorld::~RoadWorld() { cleanUp(); }

void RoadWorld::startLaunchd() {
  // The new process is created before the pointer lets go of an old one, so call stopLaunchd
  // first; it leaves the pointer empty.
  launchd_ = std::make_unique<launchtest::LaunchdProcess>(launchdArguments_);
  for (const char* service : {Parameters::kDaemonMachService, Parameters::kBrokerMachService, "fskitd"}) {
    if (!launchd_->logs(std::string("Listening on ") + service, 30s)) {
      throw std::runtime_error(std::string("zvlaunchd does not listen on ") + service);
    }
  }
}

void RoadWorld::stopLaunchd(int signal) {
  ::kill(launchd_->pid(), signal);
  launchd_->stop();
  // Moved away before the waiting, so launchd_ is null from here on, even when a service outlives
  // its 30 s and this throws. launchd() must not be used until startLaunchd ran again.
  stoppedLaunchds_.push_back(std::move(launchd_));
  for (const char* service : {"zvdaemon", "zvbroker", "zvfskitd"}) {
    if (!eventually([&] { return processesOf(service).empty(); }, 30s))
      throw std::runtime_error(std::string(service) + " outlives zvlaunchd");
  }
}

fs::path RoadWorld::mountProgram() const {
  return root_ / "Orvelfs.app" / "Contents" / "Resources" / "orvelfs.app" / "Contents" / "MacOS" / "orvelfs";
}

fs::path RoadWorld::install(const fs::path& source, const fs::path& target, const std::string& identifier) {
  // The number of groups so far makes the tag unique within the world: road0 for the mount
  // program, then road1 for the module. The file and its registry entry must carry the same group
  // ID.
  auto group = std::make_unique<xpctest::TestAccount>(xpctest::TestAccount::Kind::group,
                                                       "road" + std::to_string(groups_.size()));
  if (!group->valid()) throw std::runtime_error("cannot create the group of " + identifier);
  xpctest::installExecutable(source, target, group->gid());
  xpc::IdentityRegistry(root_ / "identities", 0).add(target, kTeam, identifier, group->gid());
  groups_.push_back(std::move(group));
  return target;
}

void RoadWorld::registerJob(const std::string& label, const std::string& machService,
                            std::vector<std::string> arguments) {
  arguments.insert(arguments.end(),
                   {"--mach-services", mach().string(), "--identities", (root_ / "identities").string()});
  std::ostringstream list;
  list << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
       << "<key>Label</key><string>" << escaped(label) << "</string><key>ProgramArguments</key><array>";
  for (const auto& argument : arguments) list << "<string>" << escaped(argument) << "</string>";
  list << "</array><key>MachServices</key><dict><key>" << escaped(machService) << "</key><true/></dict>"
       << "</dict></plist>\n";
  launchd::JobDirectory(root_ / "jobs").install(label, list.str());
}

std::vector<fs::path> RoadWorld::mounts() const {
  std::vector<fs::path> found;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, source, mountPoint;
    // The mount point is the fifth field. Spaces inside it are escaped in the table, so splitting
    // at white space is enough.
    fields >> id >> parent >> device >> source >> mountPoint;
    fs::path path = unescapeMountPoint(mountPoint);
    if (within(path, root_)) found.push_back(path);
  }
  return found;
}

std::vector<std::string> RoadWorld::loopDevices() const {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/sys/block", error)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("loop")) continue;
    // An unbound loop device has no backing_file to read, so it is skipped.
    std::ifstream backing(entry.path() / "loop" / "backing_file");
    std::string file;
    if (std::getline(backing, file) && within(file, root_)) found.push_back(name);
  }
  return found;
}

std::vector<std::string> RoadWorld::imageFiles() const {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(images(), error)) found.push_back(entry.path().filename().string());
  return found;
}

std::vector<pid_t> RoadWorld::processes() const {
  const fs::path module = root_ / "programs" / "zvfsmodule";
  const fs::path program = mountProgram();
  return processesRunning([&](const fs::path& executable) { return executable == module || executable == program; });
}

std::vector<pid_t> RoadWorld::processesOf(const std::string& program) const {
  const fs::path executable = root_ / "programs" / program;
  return processesRunning([&](const fs::path& running) { return running == executable; });
}

std::vector<pid_t> RoadWorld::processesRunning(const std::function<bool(const fs::path&)>& chosen) const {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code unreadable;
    fs::path executable = fs::read_symlink(entry.path() / "exe", unreadable);
    // within is tested before chosen, so a predicate only sees programs below root_. cleanUp
    // depends on this: its predicate accepts everything, and the result is killed. Processes whose
    // exe link cannot be read, such as kernel threads, are skipped.
    if (!unreadable && within(executable, root_) && chosen(executable)) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

bool RoadWorld::leavesNothingBehind(std::chrono::milliseconds timeout) const {
  // All four must be empty in the same poll. The condition is checked at least once, even with a
  // timeout of zero.
  return eventually(
      [&] { return mounts().empty() && loopDevices().empty() && imageFiles().empty() && processes().empty(); },
      timeout);
}

void RoadWorld::cleanUp() {
  // Deepest first, so that a mount inside another goes before it.
  auto mounted = mounts();
  // Sorting through reverse iterators gives descending order, which puts a/b before its prefix a.
  std::sort(mounted.rbegin(), mounted.rend());
  for (const auto& path : mounted) ::umount2(path.c_str(), MNT_DETACH);
  // zvlaunchd stops the services it started.
  launchd_.reset();
  // Whatever the services left running: only this world's programs.
  auto any = [](const fs::path&) { return true; };
  for (pid_t pid : processesRunning(any)) ::kill(pid, SIGKILL);
  eventually([&] { return processesRunning(any).empty(); }, 10s);
  // Dropped only after the kill, since processes of those earlier runs may still write to their
  // pipes.
  stoppedLaunchds_.clear();
  for (const auto& name : loopDevices()) {
    int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::ioctl(fd, LOOP_CLR_FD, 0);
      ::close(fd);
    }
  }
  groups_.clear();
  std::error_code ignored;
  // Comes after the unmounting, so that the removal does not descend into a mounted file system.
  // Errors are ignored because this also runs in the destructor.
  fs::remove_all(root_, ignored);
}

} // namespace roadtest
