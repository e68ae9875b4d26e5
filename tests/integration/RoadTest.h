// What the suites that mount through the road share: the examples they mount, the bounds
// they wait within, small file helpers, and a fixture that owns a private world and the
// file systems a test starts in it.
#pragma once

#include "ExampleProcess.h"
#include "RoadWorld.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace roadtest {

using namespace std::chrono_literals;

// Mounting runs the whole road with sanitizer builds; unmounting includes the module's
// deactivation and the daemon's detach. Generous: a loaded CI machine is slow.
constexpr std::chrono::milliseconds kMountBound = 60s;
constexpr std::chrono::milliseconds kEndBound = 60s;

struct Example {
  const char* name;
  const char* path;
  bool mirrors; // takes -o source=DIR and serves it writable
};
void PrintTo(const Example& example, std::ostream* out);
// A parameterised test's name for its example ("passthroughLll" for passthrough_ll).
std::string exampleTestName(const testing::TestParamInfo<Example>& info);

extern const Example kHello;
extern const Example kPassthrough;
extern const Example kPassthroughLowLevel;
extern const Example kMemfs;
// A file system whose main is plain C (tests/fuse-library), told how to fail by its environment.
extern const char* const kCMainProgram;
// A file system as many are written: files made with mknod, no changes of mode, owner or
// times, a rename that refuses every flag (tests/fuse-library).
extern const Example kPlain;

std::string readFile(const std::filesystem::path& path);
// 0, or the errno of the first failing step.
[[nodiscard]] int writeFile(const std::filesystem::path& path, const std::string& text,
                            int flags = O_WRONLY | O_CREAT | O_TRUNC);
std::set<std::string> list(const std::filesystem::path& directory);
// Runs `command` with sh; appends what it printed on both streams to `output`. Its exit
// status, 128 when it did not exit, -1 when it could not be started.
int runShell(const std::string& command, std::string& output);
// Runs `script` (kept in `file`) with sh -ex in `directory` as `user`: runShell's result.
int runScriptAs(const std::string& user, const std::filesystem::path& directory, const std::filesystem::path& file,
                const std::string& script, std::string& output);

struct MountOptions {
  std::optional<std::filesystem::path> source = std::nullopt; // for mirrors; the fixture's source_ when not given
  std::optional<ExampleProcess::User> user = std::nullopt;
  std::vector<std::string> options = {}; // each passed with -o
};

class RoadTest : public testing::Test {
protected:
  // Skips unless root; makes the world and an empty source directory for mirrors.
  void SetUp() override;
  // After a failure, shows what the file systems wrote and aborts the world's FUSE
  // connections first, so that nothing a failed test left open hangs the rest.
  void TearDown() override;

  // Runs `program` with `arguments` against the world's library.
  ExampleProcess& start(const std::filesystem::path& program, std::vector<std::string> arguments,
                        std::optional<ExampleProcess::User> user = std::nullopt);
  // Starts `example` in the foreground through the road on `mountPoint` and waits until it
  // is mounted and the mount program ended (the library unmounts on a signal only after
  // the program's status, which comes just after the kernel shows the mount).
  ExampleProcess& mount(const Example& example, const std::filesystem::path& mountPoint, MountOptions options = {});
  // Unmounts the way the library does (its session ends on SIGTERM) and expects nothing left.
  void unmount(ExampleProcess& process);
  // Unmounts from outside (umount2): the file system ends with its volume, nothing is left.
  void unmountDirectly(const std::filesystem::path& mountPoint, ExampleProcess& process);

  bool isMounted(const std::filesystem::path& mountPoint) const;
  std::vector<pid_t> mountPrograms() const;
  // Waits until the world holds no mount, device or process of a mount, else says what it holds.
  void expectNothingLeft(std::chrono::milliseconds bound = kEndBound);

  std::unique_ptr<RoadWorld> world_;
  std::filesystem::path source_;
  std::vector<std::unique_ptr<ExampleProcess>> examples_;
};

// A RoadTest with a throw-away user account of its own, for what users do and own.
class UserRoadTest : public RoadTest {
protected:
  // `account` tags the account's name, so suites running at once never share one.
  explicit UserRoadTest(const std::string& account) : user_(xpctest::TestAccount::Kind::user, account) {}
  void SetUp() override;

  ExampleProcess::User user() const { return {user_.uid(), user_.gid()}; }
  // Starts hello on `mountPoint` as the user and stops it (SIGSTOP) once its mount program
  // runs: it has its channel but never answers the module's first request. Returns once the
  // mount got as far as its module and device. Call it within ASSERT_NO_FATAL_FAILURE.
  void startMountStalledAtItsModule(const std::filesystem::path& mountPoint, ExampleProcess*& hello);

  xpctest::TestAccount user_;
};

} // namespace roadtest
