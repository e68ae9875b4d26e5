#include "DeviceNode.h"
#include "LoopDevice.h"
#include "SilentVolume.h"
#include "TestSupport.h"

#include "diskarbitration/Disk.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using xpctest::TestAccount;

struct Answer {
  long long status = -2; // -2: the client said nothing
  std::string reason;
};

// Fields of a request; nullopt leaves a field out.
using Fields = std::map<std::string, std::optional<std::string>>;

bool isMounted(const fs::path& path) { return diskarbitration::isMountPoint(path.string(), "/proc/self/mountinfo"); }

std::string mountOptions(const fs::path& path) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && point == path.string()) return line;
  }
  return {};
}

// Whether a process runs `executable`.
bool isRunning(const fs::path& executable) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) == executable) return true;
  }
  return false;
}

// How many processes run `executable`.
int countRunning(const fs::path& executable) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) == executable) ++count;
  }
  return count;
}

// The processes that run `executable`.
std::vector<pid_t> processesRunning(const fs::path& executable) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) != executable) continue;
    pids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return pids;
}

// Its threads but those of the task pool, which grows with use up to the cores.
int threadCountBesidesThePool(pid_t pid) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "orvelfs.pool") ++count;
  }
  return count;
}

int threadCount(pid_t pid) {
  auto tasks = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task");
  return static_cast<int>(std::distance(fs::begin(tasks), fs::end(tasks)));
}

template <class Predicate> bool eventually(Predicate predicate) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// As root: zvfskitd on a private service directory with the test module under
// several types, two unprivileged users and a loop device they may read.
class MountDaemonTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: starts a root daemon, makes users, loop devices and mounts";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    if (!loop) GTEST_SKIP() << "no loop device could be attached";
    ASSERT_TRUE(user.valid()) << "cannot create " << user.name();
    ASSERT_TRUE(other.valid()) << "cannot create " << other.name();
    // Given to the user it was made for, as the daemon does; given back at the end.
    loopNode.emplace(loop.path(), user.uid(), user.gid());
    ASSERT_TRUE(*loopNode) << "cannot give " << loop.path() << " to " << user.name();
    root = fs::canonical(directory.path());
    fs::create_directory(root / "bin");
    for (const char* name : {"module", "module-exits", "module-hangs", "module-holds", "module-refuses", "module-moves",
                             "module-renames"})
      xpctest::installExecutable(FSKITD_TEST_MODULE, root / "bin" / name, std::nullopt);
    // Set-group-ID to an identity group, as the mount program is: its effective
    // group is not the user's.
    ASSERT_TRUE(identity.valid()) << "cannot create " << identity.name();
    client = root / "bin" / "client";
    xpctest::installExecutable(FSKITD_TEST_CLIENT, client, identity.gid());
    mach = root / "mach";
    fs::create_directories(root / "Volumes" / "x");
    startDaemon();
    mountPoint = ownedDirectory("u-mnt", user);
  }

  // `extra` arguments follow the usual ones; users may open their volumes to others unless told.
  void startDaemon(std::chrono::seconds mountTimeout = std::chrono::seconds(6),
                   std::vector<std::string> extra = {"--users-may-allow-other"}) {
    daemon.reset();
    std::error_code ignored;
    fs::remove(mach / "fskitd", ignored);
    std::vector<std::string> arguments{ZVFSKITD_PATH,
                                       "--mach-services", mach.string(),
                                       "--identities", (root / "identities").string(),
                                       "--module", "orvelfs=" + (root / "bin/module").string(),
                                       "--module", "exits=" + (root / "bin/module-exits").string(),
                                       "--module", "hangs=" + (root / "bin/module-hangs").string(),
                                       "--module", "holds=" + (root / "bin/module-holds").string(),
                                       "--module", "refuses=" + (root / "bin/module-refuses").string(),
                                       "--module", "moves=" + (root / "bin/module-moves").string(),
                                       "--module", "renames=" + (root / "bin/module-renames").string(),
                                       "--volumes", (root / "Volumes").string(),
                                       "--mount-timeout", std::to_string(mountTimeout.count())};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    daemon.emplace(arguments);

    ASSERT_TRUE(eventually([&] { return fs::exists(mach / "fskitd"); })) << "zvfskitd does not listen";
  }

  void TearDown() override {
    for (const auto& path : mounted)
      ::umount2(path.c_str(), MNT_DETACH);
  }

  fs::path ownedDirectory(const std::string& name, const TestAccount& owner) {
    fs::path path = root / name;
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner.uid(), owner.gid()), 0);
    mounted.push_back(path);
    return path;
  }

  Answer ask(const TestAccount* as, const Fields& fields) {
    std::vector<std::string> arguments{client.string(), mach.string(), "request"};
    for (const auto& [key, value] : fields)
      if (value) arguments.push_back(key + "=" + *value);
    xpctest::Launch launch;
    if (as) launch.user = as->credentials();
    xpctest::Child client(arguments, launch);
    Answer answer;
    std::string status = client.readLine();
    answer.reason = client.readLine();
    client.wait();
    if (!status.empty()) answer.status = std::stoll(status);
    return answer;
  }
  Fields mountRequest(const fs::path& at, const std::string& type = "orvelfs") const {
    return {{"operation", "mount"}, {"type", type}, {"resource", loop.path()}, {"mountPoint", at.string()},
            {"readOnly", "false"}};
  }
  Answer unmountAsRoot(const fs::path& at) { return ask(nullptr, {{"operation", "unmount"}, {"mountPoint", at.string()}}); }

  orvelfs::testing::LoopDevice loop;
  std::optional<orvelfs::testing::GivenDeviceNode> loopNode;
  TestAccount user{TestAccount::Kind::user, "fu"};
  TestAccount other{TestAccount::Kind::user, "fo"};
  TestAccount identity{TestAccount::Kind::group, "fi"};
  xpctest::TemporaryDirectory directory;
  fs::path root, mach, mountPoint, client;
  std::vector<fs::path> mounted;
  std::optional<xpctest::Child> daemon;
};

TEST_F(MountDaemonTest, RefusesWhatTheCallerMayNotAskWithTheReason) {
  fs::path file = root / "u-file";
  std::ofstream(file) << "x";
  ASSERT_EQ(::chown(file.c_str(), user.uid(), user.gid()), 0);
  fs::path rootDirectory = root / "root-dir";
  fs::create_directory(rootDirectory);
  fs::create_directory_symlink(mountPoint, root / "u-link");
  fs::create_directory_symlink(ownedDirectory("u-parent", user), root / "u-parent-link");
  ownedDirectory("u-parent/dir", user);
  fs::path busy = ownedDirectory("u-busy", user);
  ASSERT_EQ(::mount("tmpfs", busy.c_str(), "tmpfs", 0, "size=64k"), 0);

  struct Case {
    const char* name;
    Fields changes;
    long long status;
    std::string reason;
    std::optional<uid_t> loopOwner = std::nullopt; // the user's when not given
    mode_t loopMode = 0600;
  };
  const Case cases[] = {
      {"unknown operation", {{"operation", "format"}}, ENOTSUP, "Unknown operation \"format\""},
      {"unknown type", {{"type", "ext9"}}, ENODEV, "Unknown file-system type \"ext9\""},
      {"no resource", {{"resource", std::nullopt}}, EINVAL, "The request has no text \"resource\""},
      {"relative mount point", {{"mountPoint", "u-mnt"}}, EINVAL, "Mount point u-mnt is not an absolute path"},
      {"file as mount point", {{"mountPoint", file.string()}}, ENOTDIR, "is not a directory"},
      {"directory of root", {{"mountPoint", rootDirectory.string()}}, EPERM, "is not owned by user"},
      {"link as mount point", {{"mountPoint", (root / "u-link").string()}}, ELOOP, "through a symbolic link"},
      {"link on the way", {{"mountPoint", (root / "u-parent-link/dir").string()}}, ELOOP, "through a symbolic link"},
      {"mounted already", {{"mountPoint", busy.string()}}, EBUSY, "is already mounted"},
      {"not a loop device", {{"resource", "/dev/null"}}, ENOTBLK, "Resource /dev/null is not a loop device"},
      {"URL", {{"resource", "orvelfs://0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"}}, EPERM, "Only root may mount the URL"},
      {"device of another user", {}, EACCES, "does not belong to user " + std::to_string(user.uid()), other.uid()},
      // Readable by all, but given to nobody: not the caller's to mount.
      {"device still root's", {}, EACCES, "does not belong to user " + std::to_string(user.uid()), 0, 0666},
      {"own device the user may not read", {}, EACCES, "is not readable by user", std::nullopt, 0200},
      {"volumes directory", {{"mountPoint", (root / "Volumes").string()}}, EPERM, "is the volumes directory itself"},
      {"volumes directory by a dot-dot", {{"mountPoint", (root / "Volumes/x/..").string()}}, EPERM,
       "is the volumes directory itself"},
      {"unmount of another mount", {{"operation", "unmount"}, {"mountPoint", busy.string()}}, EINVAL,
       "is not a mount made by fskitd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(loop.path().c_str(), c.loopOwner.value_or(user.uid()), user.gid()), 0);
    ASSERT_EQ(::chmod(loop.path().c_str(), c.loopMode), 0);
    Fields request = mountRequest(mountPoint);
    for (const auto& [key, value] : c.changes)
      request[key] = value;
    Answer answer = ask(&user, request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.reason.find(c.reason), std::string::npos) << answer.reason;
    EXPECT_FALSE(isMounted(mountPoint));
  }
}

TEST_F(MountDaemonTest, MountsForTheCallerAndUnmountsOnlyForItsOwner) {
  // For everyone: root reads it here.
  Fields forEveryone = mountRequest(mountPoint);
  forEveryone["options"] = "allow_other";
  Answer mountedAnswer = ask(&user, forEveryone);
  ASSERT_EQ(mountedAnswer.status, 0) << mountedAnswer.reason;
  EXPECT_EQ(mountedAnswer.reason, "");
  ASSERT_TRUE(isMounted(mountPoint));
  std::string hello;
  std::getline(std::ifstream(mountPoint / "hello"), hello);
  EXPECT_EQ(hello, "hello");
  // The mount belongs to the caller's own user and group, not to the caller's identity group.
  for (std::string option : {"user_id=" + std::to_string(user.uid()), "group_id=" + std::to_string(user.gid())})
    EXPECT_NE(mountOptions(mountPoint).find(option + ","), std::string::npos) << mountOptions(mountPoint);
  EXPECT_NE(mountOptions(mountPoint).find("allow_other"), std::string::npos) << mountOptions(mountPoint);

  // One module per mount point and per resource.
  EXPECT_EQ(ask(&user, mountRequest(mountPoint)).status, EBUSY);
  EXPECT_EQ(ask(&user, mountRequest(ownedDirectory("u-second", user))).status, EBUSY);

  Answer stranger = ask(&other, {{"operation", "unmount"}, {"mountPoint", mountPoint.string()}});
  EXPECT_EQ(stranger.status, EPERM);
  EXPECT_NE(stranger.reason.find("is not mounted for user"), std::string::npos) << stranger.reason;
  EXPECT_TRUE(isMounted(mountPoint));

  // Disk Arbitration's unmount as the owner, who may not unmount by itself.
  xpctest::Launch launch;
  launch.user = user.credentials();
  xpctest::Child disk({FSKITD_TEST_CLIENT, mach.string(), "unmount-disk", mountPoint.string()}, launch);
  EXPECT_EQ(disk.readLine(), "0");
  EXPECT_EQ(disk.wait(), 0);
  EXPECT_FALSE(isMounted(mountPoint));

  // The module saw the unmount and ended; once it is reaped the resource is free again.
  EXPECT_TRUE(eventually([&] { return ask(&user, mountRequest(mountPoint)).status == 0; }));
  EXPECT_EQ(unmountAsRoot(mountPoint).status, 0);
  EXPECT_FALSE(isMounted(mountPoint));
}

TEST_F(MountDaemonTest, AModuleThatFailsOrHangsFailsTheMountWithItsReason) {
  struct Case {
    const char* type;
    long long status;
    std::string reason;
  };
  const Case cases[] = {
      {"exits", EIO, "The module of type \"exits\" ended without reporting its mount"},
      {"hangs", ETIMEDOUT, "The module of type \"hangs\" did not report its mount within the mount timeout of 6000 ms "
                              "(zvfskitd --mount-timeout) and was killed"},
      {"refuses", EACCES, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Answer answer = ask(&user, mountRequest(mountPoint, c.type));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.reason.find(c.reason), std::string::npos) << answer.reason;
    EXPECT_FALSE(isMounted(mountPoint));
  }
  EXPECT_FALSE(isRunning(root / "bin/module-hangs"));
  // Nothing of the failures holds the mount point or the device.
  Answer answer = ask(&user, mountRequest(mountPoint));
  EXPECT_EQ(answer.status, 0) << answer.reason;
  EXPECT_EQ(unmountAsRoot(mountPoint).status, 0);
}

// The swap the checked path allows: once zvfskitd checked u-parent/dir, the
// user replaces u-parent by a link into a directory of root's. The mount
// still lands on the directory that was checked, wherever it is now.
TEST_F(MountDaemonTest, APathSwappedAfterTheCheckCannotMoveTheMount) {
  fs::path parent = ownedDirectory("u-parent", user);
  fs::path checked = ownedDirectory("u-parent/dir", user);
  fs::path rootOwned = root / "root-owned";
  fs::create_directories(rootOwned / "dir");
  mounted.push_back(rootOwned / "dir");
  fs::path aside = parent.string() + "-moved";
  mounted.push_back(aside / "dir");
  Answer answer = ask(&user, mountRequest(checked, "moves"));
  ASSERT_EQ(answer.status, 0) << answer.reason;
  EXPECT_TRUE(fs::is_symlink(parent));
  EXPECT_FALSE(isMounted(rootOwned / "dir"));
  EXPECT_TRUE(isMounted(aside / "dir"));
  // Its owner unmounts it where it is now.
  EXPECT_EQ(ask(&user, {{"operation", "unmount"}, {"mountPoint", (aside / "dir").string()}}).status, 0);
  EXPECT_FALSE(isMounted(aside / "dir"));
}

// zvfskitd forgets a mount once it is gone, not when its module ends, and
// learns the mounts it made from the kernel when it starts again.
TEST_F(MountDaemonTest, TheMountListFollowsTheKernel) {
  ASSERT_EQ(ask(&user, mountRequest(mountPoint)).status, 0);
  ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);
  fs::path second = ownedDirectory("u-second", user);
  Answer again = ask(&user, mountRequest(second));
  ASSERT_EQ(again.status, 0) << again.reason;

  startDaemon();
  Answer stranger = ask(&other, {{"operation", "unmount"}, {"mountPoint", second.string()}});
  EXPECT_EQ(stranger.status, EPERM) << stranger.reason;
  Answer owner = ask(&user, {{"operation", "unmount"}, {"mountPoint", second.string()}});
  EXPECT_EQ(owner.status, 0) << owner.reason;
  EXPECT_FALSE(isMounted(second));
}

// Runs `program` without arguments: its exit status, or the error that refused it.
int spawnStatus(const fs::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  if (int error = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); error != 0) return -error;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
}

TEST_F(MountDaemonTest, MountOptionsReachTheKernelMountOrAreRefused) {
  Fields request = mountRequest(mountPoint);
  request["options"] = "noexec,noatime,dirsync,allow_other"; // root runs the script

  Answer answer = ask(&user, request);
  ASSERT_EQ(answer.status, 0) << answer.reason;
  std::string line = mountOptions(mountPoint);
  for (const char* option : {"nosuid", "nodev", "noexec", "noatime", "dirsync"})
    EXPECT_NE(line.find(option), std::string::npos) << option << " in " << line;
  EXPECT_EQ(spawnStatus(mountPoint / "run"), -EACCES);
  ASSERT_EQ(unmountAsRoot(mountPoint).status, 0);

  // The same script runs from a volume mounted without it.
  request["options"] = "allow_other";
  ASSERT_TRUE(eventually([&] { return ask(&user, request).status == 0; }));
  EXPECT_EQ(spawnStatus(mountPoint / "run"), 0);
  ASSERT_EQ(unmountAsRoot(mountPoint).status, 0);

  for (const char* option : {"suid", "dev", "mand"}) {
    SCOPED_TRACE(option);
    request["options"] = option;
    Answer refused = ask(&user, request);
    EXPECT_EQ(refused.status, EINVAL);
    EXPECT_NE(refused.reason.find(std::string("Mount option \"") + option + "\" is not supported"), std::string::npos)
        << refused.reason;
    EXPECT_FALSE(isMounted(mountPoint));
  }
}

// The mount table lists the source the caller named, as the kernel escapes it; one that
// would break the table's fields is refused before anything is mounted.
TEST_F(MountDaemonTest, TheSourceNamesTheMountOrIsRefused) {
  Fields request = mountRequest(mountPoint);
  request["source"] = "my volume";
  Answer answer = ask(&user, request);
  ASSERT_EQ(answer.status, 0) << answer.reason;
  std::string line = mountOptions(mountPoint);
  EXPECT_NE(line.find(" - fuse.passthrough my\\040volume "), std::string::npos) << line;
  ASSERT_EQ(unmountAsRoot(mountPoint).status, 0);

  for (std::string source : {std::string(), std::string("a\rb user_id=0"), std::string(256, 's')}) {
    SCOPED_TRACE(testing::PrintToString(source));
    request["source"] = source;
    Answer refused = ask(&user, request);
    EXPECT_EQ(refused.status, EINVAL);
    EXPECT_NE(refused.reason.find("\"source\""), std::string::npos) << refused.reason;
    EXPECT_FALSE(isMounted(mountPoint));
  }
}

// A user's volume that never answers, open to all: a request whose path goes
// through it is refused without a lookup inside it, so it holds no worker, and
// the user is served as usual meanwhile.
TEST_F(MountDaemonTest, APathThroughAVolumeThatNeverAnswersIsRefusedWithoutWaitingOnIt) {
  fs::path hang = ownedDirectory("u-hang", user);
  fskitdtest::SilentVolume silent(hang, user.uid(), user.gid(), std::chrono::seconds(20));
  ASSERT_TRUE(silent) << "cannot mount a FUSE volume on " << hang;
  auto unmountRequest = [](const fs::path& at) -> Fields { return {{"operation", "unmount"}, {"mountPoint", at.string()}}; };
  struct Case {
    const char* name;
    Fields request;
    long long status;
    std::string reason;
  };
  const Case cases[] = {
      {"mount below it", mountRequest(hang / "x/y"), EXDEV, "Mount point " + (hang / "x/y").string() + " is inside another volume"},
      {"mount just inside", mountRequest(hang / "x"), EXDEV, "is inside another volume"},
      {"mount on it", mountRequest(hang), EBUSY, "is already mounted"},
      {"unmount below it", unmountRequest(hang / "x/y"), EXDEV, "is inside another volume"},
      {"unmount of it", unmountRequest(hang), EINVAL, "is not a mount made by fskitd"},
  };
  // Twice the user's share of workers: none may be held.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Answer answer = ask(&user, c.request);
      EXPECT_EQ(answer.status, c.status) << answer.reason;
      EXPECT_NE(answer.reason.find(c.reason), std::string::npos) << answer.reason;
    }
  }
  Answer mounted = ask(&user, mountRequest(mountPoint));
  EXPECT_EQ(mounted.status, 0) << mounted.reason;
  EXPECT_TRUE(isMounted(mountPoint));
  Answer unmounted = ask(&user, unmountRequest(mountPoint));
  EXPECT_EQ(unmounted.status, 0) << unmounted.reason;
  EXPECT_FALSE(isMounted(mountPoint));
  EXPECT_FALSE(silent.ended()) << "a request waited on the volume";
}

// A loop device given to `owner` for the test, given back at the end.
struct GivenLoopDevice {
  explicit GivenLoopDevice(const TestAccount& owner) : node(device.path(), owner.uid(), owner.gid()) {}
  orvelfs::testing::LoopDevice device;
  orvelfs::testing::GivenDeviceNode node;
};

// One user fires 500 mounts at volumes that do not answer: the listener and the
// daemon refuse all but the user's share at once, the user's share of workers
// is held by modules that do not report, and nothing of it reaches another user
// or outlives it. The modules hold until the test releases them, and the mount
// timeout is far beyond anything the test waits for: a loaded machine cannot let
// a timeout free a worker in the middle of the test.
TEST_F(MountDaemonTest, AUsersHangingVolumesHoldOnlyTheirShareOfTheDaemon) {
  constexpr int kRequests = 500;
  constexpr int kDevices = 16;    // as many as a user may have admitted: enough to fill every worker
  constexpr int kUserShare = 4;   // workers one user may hold
  constexpr int kThreadBound = 64; // the pool, the listener and a reaper per module, far from a thread per request
  constexpr auto kMountTimeout = std::chrono::seconds(120);
  startDaemon(kMountTimeout);
  const fs::path holding = root / "bin" / "module-holds";
  std::vector<std::unique_ptr<GivenLoopDevice>> devices;
  std::string resources, points;
  std::vector<fs::path> hangingPoints;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<GivenLoopDevice>(user));
    ASSERT_TRUE(devices.back()->node) << "cannot attach and give loop device " << i;
    hangingPoints.push_back(ownedDirectory("u-hang-" + std::to_string(i), user));
    resources += (i ? "|" : "") + devices.back()->device.path();
    points += (i ? "|" : "") + hangingPoints.back().string();
  }
  int idleThreads = threadCount(daemon->pid());

  auto start = std::chrono::steady_clock::now();
  xpctest::Launch launch;
  launch.user = user.credentials();
  xpctest::Child flood({client.string(), mach.string(), "many", std::to_string(kRequests), "operation=mount",
                        "type=holds", "resource=" + resources, "mountPoint=" + points, "readOnly=false"},
                       launch);
  // However the test ends, the held modules end too.
  struct Release {
    fs::path file;
    ~Release() { std::ofstream{file}; }
  };
  std::optional<Release> releaseAtEnd(std::in_place, root / "bin" / "release");
  // All but what the user may have admitted are refused without waiting for any module
  // (a request on a device already being mounted is answered at once too).
  std::map<long long, int> statuses;
  int replies = 0;
  for (int refused = 0; refused < kRequests - kDevices; ++replies) {
    std::string line = flood.readLine();
    ASSERT_FALSE(line.empty()) << "the client ended after " << replies << " replies";
    long long status = std::stoll(line);
    std::string reason = flood.readLine();
    ASSERT_TRUE(status == EAGAIN || status == -1 || status == EBUSY) << "reply " << replies << ": " << status << " " << reason;
    if (status == EAGAIN) {
      EXPECT_NE(reason.find("has too many requests in progress"), std::string::npos) << reason;
    }
    if (status != EBUSY) ++refused;
    ++statuses[status];
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMountTimeout) << "refusals waited for a timeout";

  // The user's share is held, and no more.
  ASSERT_TRUE(eventually([&] { return countRunning(holding) == kUserShare; }));
  for (int sample = 0; sample < 10; ++sample) {
    EXPECT_LE(countRunning(holding), kUserShare);
    int threads = threadCount(daemon->pid());
    EXPECT_LT(threads, kThreadBound) << "idle: " << idleThreads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Another user is served meanwhile, on a device of their own, while the user's share is
  // still held.
  ASSERT_EQ(::chown(loop.path().c_str(), other.uid(), other.gid()), 0);
  fs::path otherPoint = ownedDirectory("o-mnt", other);
  Fields otherRequest = mountRequest(otherPoint);
  Answer otherMount = ask(&other, otherRequest);
  EXPECT_EQ(otherMount.status, 0) << otherMount.reason;
  EXPECT_TRUE(isMounted(otherPoint));
  Answer otherUnmount = ask(&other, {{"operation", "unmount"}, {"mountPoint", otherPoint.string()}});
  EXPECT_EQ(otherUnmount.status, 0) << otherUnmount.reason;
  EXPECT_FALSE(isMounted(otherPoint));
  EXPECT_EQ(countRunning(holding), kUserShare) << "the other user was served only once the user's share was free";
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMountTimeout) << "the other user waited for a timeout";

  // Taken back, the devices end what is still queued at once instead of being held in
  // turn: once the held modules end, nothing of the user starts again.
  for (const auto& given : devices)
    ASSERT_EQ(::chown(given->device.path().c_str(), 0, 0), 0);
  releaseAtEnd.reset();
  for (; replies < kRequests; ++replies) {
    std::string line = flood.readLine();
    ASSERT_FALSE(line.empty()) << "the client ended after " << replies << " replies";
    long long status = std::stoll(line);
    std::string reason = flood.readLine();
    EXPECT_TRUE(status == EIO || status == EACCES || status == EBUSY) << status << " " << reason;
    ++statuses[status];
  }
  EXPECT_EQ(statuses[EIO], kUserShare);
  EXPECT_EQ(flood.wait(), 0);
  EXPECT_TRUE(eventually([&] { return countRunning(holding) == 0; }));
  for (const auto& point : hangingPoints)
    EXPECT_FALSE(isMounted(point)) << point;

  // The user's places are free again.
  ASSERT_EQ(::chown(loop.path().c_str(), user.uid(), user.gid()), 0);
  Answer again = ask(&user, mountRequest(mountPoint));
  EXPECT_EQ(again.status, 0) << again.reason;
  EXPECT_EQ(unmountAsRoot(mountPoint).status, 0);
}

// Names inside a directory the caller cannot search are refused alike,
// whatever they are: the walk is the caller's own.
TEST_F(MountDaemonTest, ARefusalTellsNothingOfWhatTheCallerCannotSee) {
  fs::path secret = root / "secret";
  fs::create_directories(secret / "dir");
  std::ofstream(secret / "file") << "x";
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  std::set<std::string> reasons;
  for (const char* name : {"dir", "file", "missing", "missing/deeper"}) {
    SCOPED_TRACE(name);
    for (const char* operation : {"mount", "unmount"}) {
      Fields request = mountRequest(secret / name);
      request["operation"] = operation;
      Answer answer = ask(&user, request);
      EXPECT_EQ(answer.status, EACCES) << answer.reason;
      std::string reason = answer.reason;
      // The path itself aside, every answer reads the same.
      if (auto at = reason.find((secret / name).string()); at != std::string::npos)
        reason.replace(at, (secret / name).string().size(), "PATH");
      reasons.insert(std::string(operation) + ": " + reason);
    }
  }
  EXPECT_EQ(reasons.size(), 2u) << testing::PrintToString(reasons);
}

// A user's process directory under /proc is the user's, but no place for a volume.
TEST_F(MountDaemonTest, AProcessDirectoryIsNoMountPoint) {
  xpctest::Launch launch;
  launch.user = user.credentials();
  xpctest::Child process({"/bin/sleep", "30"}, launch);
  fs::path own = "/proc/" + std::to_string(process.pid());
  mounted.push_back(own);
  Answer refused = ask(&user, mountRequest(own));
  EXPECT_EQ(refused.status, EXDEV) << refused.reason;
  EXPECT_NE(refused.reason.find("inside another volume or a system directory"), std::string::npos) << refused.reason;
  EXPECT_FALSE(isMounted(own));
  process.kill();
}

// A mount is known by the kernel's unique id: renaming a directory above it loses
// nothing. Its owner unmounts it at its new path, a live one or the dead one a
// killed module left behind.
TEST_F(MountDaemonTest, RenamingAParentDirectoryLosesNoMount) {
  fs::path parent = ownedDirectory("u-parent", user);
  fs::path point = ownedDirectory("u-parent/dir", user);
  fs::path renamed = root / "u-renamed";
  mounted.push_back(renamed / "dir");
  ASSERT_EQ(ask(&user, mountRequest(point)).status, 0);
  fs::rename(parent, renamed);
  Answer unmounted = ask(&user, {{"operation", "unmount"}, {"mountPoint", (renamed / "dir").string()}});
  EXPECT_EQ(unmounted.status, 0) << unmounted.reason;
  EXPECT_FALSE(isMounted(renamed / "dir"));
  ASSERT_TRUE(eventually([&] { return countRunning(root / "bin/module") == 0; }));

  fs::rename(renamed, parent);
  ASSERT_EQ(ask(&user, mountRequest(point)).status, 0);
  fs::rename(parent, renamed);
  auto modules = processesRunning(root / "bin/module");
  ASSERT_EQ(modules.size(), 1u);
  ASSERT_EQ(::kill(modules.front(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return countRunning(root / "bin/module") == 0; }));
  Answer dead = ask(&user, {{"operation", "unmount"}, {"mountPoint", (renamed / "dir").string()}});
  EXPECT_EQ(dead.status, 0) << dead.reason;
  EXPECT_FALSE(isMounted(renamed / "dir"));
}

// A killed module's mount stays in place, dead, until its owner unmounts it, whether
// the zvfskitd that started the module sees it go or one started since: root, writing
// by its path, gets ENOTCONN and never reaches the directory underneath.
TEST_F(MountDaemonTest, AKilledModulesMountStaysDeadUntilItsOwnerUnmountsIt) {
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "killed under a zvfskitd started since" : "killed under its own zvfskitd");
    Fields request = mountRequest(mountPoint);
    request["options"] = "allow_other"; // root reaches it
    Answer mounted = ask(&user, request);
    ASSERT_EQ(mounted.status, 0) << mounted.reason;
    if (restarted) startDaemon();
    auto modules = processesRunning(root / "bin/module");
    ASSERT_EQ(modules.size(), 1u);
    ASSERT_EQ(::kill(modules.front(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return countRunning(root / "bin/module") == 0; }));
    // Time for a zvfskitd that would detach it to have done so.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    EXPECT_TRUE(isMounted(mountPoint)) << "the dead mount went";
    struct stat info {};
    EXPECT_EQ(::stat(mountPoint.c_str(), &info), -1);
    EXPECT_EQ(errno, ENOTCONN);
    int fd = ::open((mountPoint / "written").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_EQ(fd, -1) << "root wrote where the volume was";
    EXPECT_EQ(errno, ENOTCONN);
    if (fd >= 0) ::close(fd);

    Answer unmounted = ask(&user, {{"operation", "unmount"}, {"mountPoint", mountPoint.string()}});
    EXPECT_EQ(unmounted.status, 0) << unmounted.reason;
    EXPECT_FALSE(isMounted(mountPoint));
    EXPECT_TRUE(fs::is_empty(mountPoint));
  }
}

// No thread is kept per mounted volume.
TEST_F(MountDaemonTest, MountedVolumesKeepNoThreadOfTheirOwn) {
  constexpr int kVolumes = 3;
  std::vector<std::unique_ptr<GivenLoopDevice>> devices;
  std::vector<fs::path> points;
  for (int i = 0; i < kVolumes; ++i) {
    devices.push_back(std::make_unique<GivenLoopDevice>(user));
    ASSERT_TRUE(devices.back()->node);
    points.push_back(ownedDirectory("u-vol-" + std::to_string(i), user));
  }
  int idle = threadCountBesidesThePool(daemon->pid());
  for (int i = 0; i < kVolumes; ++i) {
    Fields request = mountRequest(points[static_cast<std::size_t>(i)]);
    request["resource"] = devices[static_cast<std::size_t>(i)]->device.path();
    Answer answer = ask(&user, request);
    ASSERT_EQ(answer.status, 0) << answer.reason;
  }
  EXPECT_LE(threadCountBesidesThePool(daemon->pid()), idle + 1) << "idle: " << idle;
  for (const auto& point : points)
    EXPECT_EQ(unmountAsRoot(point).status, 0);
}

// Four users whose volumes never report their mount, each holding as many set-ups as a
// user may: a set-up holds no worker, so root (and anyone else) is still served at once.
TEST_F(MountDaemonTest, SetUpsThatNeverEndHoldNoWorker) {
  constexpr int kUsers = 4;
  constexpr int kShare = 4;
  constexpr auto kMountTimeout = std::chrono::seconds(30);
  startDaemon(kMountTimeout);
  const fs::path holding = root / "bin" / "module-holds";
  std::vector<std::unique_ptr<TestAccount>> attackers;
  std::vector<std::unique_ptr<GivenLoopDevice>> devices;
  std::vector<std::unique_ptr<xpctest::Child>> floods;
  struct Release {
    fs::path file;
    ~Release() { std::ofstream{file}; }
  } releaseAtEnd{root / "bin" / "release"};
  for (int u = 0; u < kUsers; ++u) {
    attackers.push_back(std::make_unique<TestAccount>(TestAccount::Kind::user, "fa" + std::to_string(u)));
    ASSERT_TRUE(attackers.back()->valid());
    std::string resources, points;
    for (int i = 0; i < kShare; ++i) {
      devices.push_back(std::make_unique<GivenLoopDevice>(*attackers.back()));
      ASSERT_TRUE(devices.back()->node);
      fs::path point = ownedDirectory("a" + std::to_string(u) + "-" + std::to_string(i), *attackers.back());
      resources += (i ? "|" : "") + devices.back()->device.path();
      points += (i ? "|" : "") + point.string();
    }
    xpctest::Launch launch;
    launch.user = attackers.back()->credentials();
    floods.push_back(std::make_unique<xpctest::Child>(
        std::vector<std::string>{client.string(), mach.string(), "many", std::to_string(kShare), "operation=mount",
                                 "type=holds", "resource=" + resources, "mountPoint=" + points, "readOnly=false"},
        launch));
  }
  ASSERT_TRUE(eventually([&] { return countRunning(holding) == kUsers * kShare; }));

  auto started = std::chrono::steady_clock::now();
  fs::path rootPoint = root / "root-mnt";
  fs::create_directories(rootPoint);
  mounted.push_back(rootPoint);
  Answer answer = ask(nullptr, mountRequest(rootPoint));
  EXPECT_EQ(answer.status, 0) << answer.reason;
  EXPECT_LT(std::chrono::steady_clock::now() - started, kMountTimeout / 3) << "root waited for a worker";
  EXPECT_EQ(unmountAsRoot(rootPoint).status, 0);
}

// A user's mounts are capped, and the cap holds for requests that arrive at once: each
// is counted before its module starts.
TEST_F(MountDaemonTest, AUsersMountsAreCappedEvenWhenAskedForAtOnce) {
  constexpr int kRequests = 6;
  constexpr int kCap = 2;
  startDaemon(std::chrono::seconds(6), {"--max-mounts-per-user", std::to_string(kCap)});
  std::vector<std::unique_ptr<GivenLoopDevice>> devices;
  std::vector<fs::path> points;
  std::string resources, pointList;
  for (int i = 0; i < kRequests; ++i) {
    devices.push_back(std::make_unique<GivenLoopDevice>(user));
    ASSERT_TRUE(devices.back()->node);
    points.push_back(ownedDirectory("u-cap-" + std::to_string(i), user));
    resources += (i ? "|" : "") + devices.back()->device.path();
    pointList += (i ? "|" : "") + points.back().string();
  }
  xpctest::Launch launch;
  launch.user = user.credentials();
  xpctest::Child flood({client.string(), mach.string(), "many", std::to_string(kRequests), "operation=mount",
                        "type=orvelfs", "resource=" + resources, "mountPoint=" + pointList, "readOnly=false"},
                       launch);
  std::map<long long, int> statuses;
  for (int i = 0; i < kRequests; ++i) {
    std::string line = flood.readLine();
    ASSERT_FALSE(line.empty()) << "the client ended after " << i << " replies";
    std::string reason = flood.readLine();
    ++statuses[std::stoll(line)];
    if (std::stoll(line) == EDQUOT) {
      EXPECT_NE(reason.find("as many as a user may"), std::string::npos) << reason;
    }
  }
  EXPECT_EQ(flood.wait(), 0);
  EXPECT_EQ(statuses[0], kCap);
  EXPECT_EQ(statuses[EDQUOT], kRequests - kCap);
  int mountedCount = 0;
  for (const auto& point : points) {
    if (!isMounted(point)) continue;
    ++mountedCount;
    EXPECT_EQ(unmountAsRoot(point).status, 0);
  }
  EXPECT_EQ(mountedCount, kCap);
  // Root is not capped.
  Answer rootMount = ask(nullptr, mountRequest(mountPoint));
  EXPECT_EQ(rootMount.status, 0) << rootMount.reason;
  EXPECT_EQ(unmountAsRoot(mountPoint).status, 0);
}

// The device is opened once, where it is checked, and the module gets that descriptor:
// a name that leads elsewhere by the time the module would look is never looked up.
TEST_F(MountDaemonTest, TheModuleMountsTheDeviceThatWasCheckedNotWhatItsNameLeadsToLater) {
  Answer answer = ask(&user, mountRequest(mountPoint, "renames"));
  EXPECT_EQ(answer.status, 0) << answer.reason;
  EXPECT_TRUE(isMounted(mountPoint));
  EXPECT_EQ(unmountAsRoot(mountPoint).status, 0);
}

// A module gets its status pipe, its mount point and its device besides its standard
// streams, and nothing else zvfskitd holds, close-on-exec or not.
TEST_F(MountDaemonTest, AModuleInheritsNothingElseOfTheDaemon) {
  const int made = ::memfd_create("fskitd-test-inheritable", 0);
  ASSERT_GE(made, 0);
  // Inheritable, and far from the module's own descriptors.
  const int inheritable = ::fcntl(made, F_DUPFD, 100);
  ::close(made);
  ASSERT_GE(inheritable, 0);
  startDaemon();
  ::close(inheritable);
  Answer answer = ask(&user, mountRequest(mountPoint));
  ASSERT_EQ(answer.status, 0) << answer.reason;
  std::vector<std::string> held;
  for (const auto& process : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(process.path() / "exe", error) != root / "bin" / "module") continue;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", error)) {
      std::string target = fs::read_symlink(fd.path(), error).string();
      if (target.starts_with("/memfd:fskitd-test-inheritable")) held.push_back(fd.path().string());
    }
  }
  EXPECT_EQ(held, std::vector<std::string>{});
  EXPECT_EQ(unmountAsRoot(mountPoint).status, 0);
}

} // namespace
