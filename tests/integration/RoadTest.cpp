/*
 * Starts example file systems as child processes inside a world made anew for each test, waits
 * until their volumes are mounted, then ends them and checks that nothing remains. SetUp must run
 * first, since the world supplies the root directory, frameworks and process lists used everywhere
 * else. Each started process is kept in examples_ until TearDown, so the references handed to
 * tests hold until then. Waits poll a condition up to a bound rather than sleep for a fixed time.
 */
#include "RoadTest.h"

#include "FuseConnections.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace roadtest {

namespace fs = std::filesystem;

// The last field says whether mount() must pass a source= option naming a directory to mirror.
const Example kHello{"hello", HELLO_PATH, false};
const Example kPassthrough{"passthrough", PASSTHROUGH_PATH, true};
const Example kPassthroughLowLevel{"passthrough_ll", PASSTHROUGH_LL_PATH, true};
const Example kMemfs{"memfs", MEMFS_PATH, false};
const char* const kCMainProgram = C_MAIN_FS_PATH;
const Example kPlain{"plain", PLAIN_FS_PATH, false};

void PrintTo(const Example& example, std::ostream* out) { *out << example.name; }

// Underscores are replaced because googletest reserves them in test names: passthrough_ll becomes
// passthroughLll.
std::string exampleTestName(const testing::TestParamInfo<Example>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '_', 'L');
  return name;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns 0 or an errno value. A short write counts as EIO, and an error from close is reported
// only when the write itself succeeded.
int writeFile(const fs::path& path, const std::string& text, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ssize_t written = ::write(fd, text.data(), text.size());
  int error = written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

std::set<std::string> list(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// The skip returns from this function alone and leaves world_ null, so a derived SetUp must check
// IsSkipped() before it goes on.
void RoadTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "the road mounts with FUSE and loop devices, which needs root";
  world_ = std::make_unique<RoadWorld>(builtPrograms());
  source_ = world_->root() / "source";
  fs::create_directory(source_);
}

// Appends to output without clearing it. Returns -1 when the shell cannot be started and 128 when
// it did not exit normally.
int runShell(const std::string& command, std::string& output) {
  FILE* out = ::popen((command + " 2>&1").c_str(), "r");
  if (!out) return -1;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) output.append(chunk, n);
  int status = ::pclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int runScriptAs(const std::string& user, const fs::path& directory, const fs::path& file, const std::string& script,
                std::string& output) {
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the shell reads it.
  std::ofstream(file) << script;
  ::chmod(file.c_str(), 0644);
  return runShell("su -s /bin/sh " + user + " -c \"cd '" + directory.string() + "' && sh -ex '" + file.string() + "'\"",
                  output);
}

void UserRoadTest::SetUp() {
  RoadTest::SetUp();
  if (IsSkipped()) return;
  ASSERT_TRUE(user_.valid()) << "cannot create " << user_.name();
}

// The process comes back through a parameter because ASSERT macros need a void function. It is
// left stopped: the caller must send SIGCONT before expecting it to end.
void UserRoadTest::startMountStalledAtItsModule(const fs::path& mountPoint, ExampleProcess*& hello) {
  hello = &start(kHello.path, {"-f", "-o", "backend=fskit", mountPoint.string()}, user());
  ASSERT_TRUE(eventually([&] { return !mountPrograms().empty(); }, kMountBound));
  // Stopped as soon as a mount program is seen, so the file system cannot answer while the rest of
  // the mount goes ahead.
  hello->signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return !world_->processesOf("zvfsmodule").empty() && !world_->loopDevices().empty(); },
                         kMountBound))
      << "the mount never got as far as its module";
}

void RoadTest::TearDown() {
  if (HasFailure() && world_) {
    testsupport::abortFuseConnections(world_->root());
    for (const auto& example : examples_) std::cout << "file system " << example->pid() << ":\n" << example->errors();
  }
  // The processes go before the world, whose root holds their error files.
  examples_.clear();
  world_.reset();
}

ExampleProcess& RoadTest::start(const fs::path& program, std::vector<std::string> arguments,
                                std::optional<ExampleProcess::User> user) {
  // The count keeps the logs of one program apart: hello started first and again second writes
  // hello-0.err and hello-1.err.
  auto errors = world_->root() / (program.filename().string() + "-" + std::to_string(examples_.size()) + ".err");
  examples_.push_back(
      std::make_unique<ExampleProcess>(program, std::move(arguments), world_->frameworks(), errors, user));
  return *examples_.back();
}

ExampleProcess& RoadTest::mount(const Example& example, const fs::path& mountPoint, MountOptions options) {
  std::vector<std::string> arguments{"-f", "-o", "backend=fskit"};
  if (example.mirrors) arguments.insert(arguments.end(), {"-o", "source=" + options.source.value_or(source_).string()});
  for (const auto& option : options.options) arguments.insert(arguments.end(), {"-o", option});
  arguments.push_back(mountPoint.string());
  ExampleProcess& process = start(example.path, std::move(arguments), options.user);
  // A process that dies also ends the wait, so a failed mount is reported at once instead of after
  // the whole bound.
  bool mounted = eventually([&] { return !process.running() || isMounted(mountPoint); }, kMountBound);
  EXPECT_TRUE(mounted && process.running()) << example.name << " did not mount: " << process.errors();
  EXPECT_TRUE(eventually([&] { return mountPrograms().empty(); }, kMountBound)) << "the mount program does not end";
  return process;
}

void RoadTest::unmount(ExampleProcess& process) {
  process.signal(SIGTERM);
  auto status = process.wait(kEndBound);
  ASSERT_TRUE(status) << "the file system did not end";
  // A stop asked for is no failure: a service manager would count a non-zero status as one.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << ": " << process.errors();
  expectNothingLeft();
}

void RoadTest::unmountDirectly(const fs::path& mountPoint, ExampleProcess& process) {
  // Without flags the unmount is neither lazy nor forced, so a volume still in use fails here with
  // EBUSY.
  ASSERT_EQ(::umount2(mountPoint.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_TRUE(process.wait(kEndBound)) << "the file system did not end with its volume";
  expectNothingLeft();
}

bool RoadTest::isMounted(const fs::path& mountPoint) const {
  auto mounts = world_->mounts();
  return std::find(mounts.begin(), mounts.end(), mountPoint) != mounts.end();
}

std::vector<pid_t> RoadTest::mountPrograms() const {
  std::vector<pid_t> found;
  for (pid_t pid : world_->processes()) {
    std::error_code error;
    // A process may end between the listing and this read; the error overload then gives an empty
    // path, which matches nothing, instead of throwing.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == world_->mountProgram()) found.push_back(pid);
  }
  return found;
}

void RoadTest::expectNothingLeft(std::chrono::milliseconds bound) {
  EXPECT_TRUE(world_->leavesNothingBehind(bound))
      << testing::PrintToString(world_->mounts()) << testing::PrintToString(world_->loopDevices())
      << testing::PrintToString(world_->processes());
}

} // namespace roadtest
