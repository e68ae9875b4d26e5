// Devices and mount points belong to whoever asked for them: the node is theirs alone and
// goes back to root's, nobody else may release the device, what a requester leaves when
// it ends is released, bounds hold however many requests come at once, and what an
// earlier run of the daemon left is released by the next.
#include "DaemonTestSupport.h"

#include "ZVXPC/URL.h"
#include "ZVXPC/UUID.h"

#include "ZVFoundation/DiskImage.h"

#include <gtest/gtest.h>

#include "../fskitd/SilentVolume.h"
#include "DeviceNode.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace daemontest {
namespace {

using ZVXPC::UUID;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using DeviceError = Protocol::DeactivateDevice::Error;

// Users of this process alone: tests beside this one give and take loop nodes too, and a
// node of a shared number could be theirs.
const uid_t kUser = 40000 + static_cast<uid_t>(::getpid() % 10000) * 2;
const uid_t kOtherUser = kUser + 1;

UUID identifier(std::uint8_t last) {
  return UUID(UUID::Bytes{0x6F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x4F, 0x60, 0x81, 0x72, 0x83, 0x94, 0x05, 0xA6, 0xB7, last});
}

using Node = orvelfs::testing::DeviceNode;

Node node(const std::string& device) { return Node::of("/dev/" + device).value_or(Node{}); }

Node standardNode() {
  const group* disk = ::getgrnam("disk");
  return Node{0, disk ? disk->gr_gid : 0, 0660};
}

// Whether a released device's node is no longer the user's, unless a test beside this one
// had the number again meanwhile.
bool notTheUsers(const std::string& device) {
  const fs::path backing = "/sys/block/" + device + "/loop/backing_file";
  const bool attachedBefore = fs::exists(backing);
  const Node now = node(device);
  return attachedBefore || now.uid != kUser || fs::exists(backing);
}

std::map<std::string, Node> loopNodes() {
  std::map<std::string, Node> nodes;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/dev", ignored)) {
    std::string name = entry.path().filename().string();
    if (ZVDaemon::Daemon::isLoopDeviceName(name)) nodes[name] = node(name);
  }
  return nodes;
}

template <class Predicate> bool eventually(Predicate predicate) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Another program's loop device calls, around the daemon: detaching a device by its node,
// and attaching a file on a given free number (false when the number is taken).
void detachDirectly(const std::string& device) {
  support::UniqueFd fd(::open(("/dev/" + device).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ioctl(fd.get(), LOOP_CLR_FD, 0), 0) << std::strerror(errno);
}
bool attachOn(const std::string& device, const fs::path& file) {
  std::ofstream(file) << std::string(4096, 's');
  support::UniqueFd image(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  support::UniqueFd fd(::open(("/dev/" + device).c_str(), O_RDWR | O_CLOEXEC));
  return image && fd && ::ioctl(fd.get(), LOOP_SET_FD, image.get()) == 0;
}

class OwnershipTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control")) GTEST_SKIP() << "needs root and loop devices";
  }
  ~OwnershipTest() override {
    for (const auto& name : loopDevicesBelow(root_)) {
      // What a test left given away goes back as it was before the test.
      if (auto before = nodesBefore_.find(name); before != nodesBefore_.end()) before->second.applyTo("/dev/" + name);
      support::UniqueFd fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
      if (fd) ::ioctl(fd.get(), LOOP_CLR_FD, 0);
    }
  }

  std::optional<std::string> activate(const PeerProcess& requester, std::uint8_t volume) {
    return activateWith(daemon(), requester, volume);
  }
  static std::optional<std::string> activateWith(ZVDaemon::Daemon& daemon, const PeerProcess& requester,
                                                 std::uint8_t volume) {
    try {
      return as(requester.peer(), [&] {
               return daemon.activateDevice(Protocol::ActivateDevice::Message{identifier(volume)});
             }).bsdName;
    } catch (Protocol::ActivateDevice::Error) {
      return std::nullopt;
    }
  }
  // Whether the daemon released `device` for `peer`.
  bool deactivate(std::shared_ptr<const ZVXPC::XPCPeer> peer, const std::string& device) {
    try {
      as(std::move(peer), [&] { return daemon().deactivateDevice(Protocol::DeactivateDevice::Message{device}); });
      return true;
    } catch (DeviceError) {
      return false;
    }
  }
  // Whether the daemon made the mount point `name` for `requester`, of `user`.
  bool createMountPoint(const PeerProcess& requester, const std::string& name, uid_t user = kUser) {
    try {
      as(requester.peer(), [&] {
        return daemon().createMountPoint(
            Protocol::CreateMountPoint::Message{ZVXPC::URL::fileURL((root_.volumes() / name).string()), user, user});
      });
      return true;
    } catch (Protocol::CreateMountPoint::Error) {
      return false;
    }
  }
  fs::path image(std::uint8_t volume) const { return root_.images() / (identifier(volume).uuidString() + ".dmg"); }
  // Whether `device` carries the image of `volume`, whether or not its name is gone.
  bool carries(const std::string& device, std::uint8_t volume) const {
    return carriedFile(device) == image(volume).string();
  }
  ZVDaemon::Daemon& daemon() { return served_->daemon(); }

  const std::map<std::string, Node> nodesBefore_ = loopNodes();
  oslog::ScopedLogCapture capture_;
  RuntimeRoot root_;
  std::unique_ptr<ServedDaemon> served_ =
      std::make_unique<ServedDaemon>(root_, ZV_HDIUTIL_TOOL, trustingEnvironment(root_), 2, 2);
};

TEST_F(OwnershipTest, TheNodeIsTheRequestersAloneAndGoesBackAsItWas) {
  std::map<std::string, Node> before;
  for (int number = 0; number < 256; ++number) {
    std::string name = "loop" + std::to_string(number);
    if (fs::exists("/dev/" + name)) before[name] = node(name);
  }
  PeerProcess requester(kUser);
  auto device = activate(requester, 1);
  ASSERT_TRUE(device);
  ASSERT_TRUE(before.contains(*device));
  EXPECT_EQ(node(*device), (Node{kUser, 0, 0600}));
  ASSERT_TRUE(deactivate(requester.peer(), *device));
  EXPECT_FALSE(carries(*device, 1));
  EXPECT_FALSE(fs::exists(image(1)));
  // Unless a test beside this one has the number again by now, or had it when it was looked at.
  const Node after = node(*device);
  if (!fs::exists("/sys/block/" + *device + "/loop/backing_file")) {
    EXPECT_NE(after.uid, kUser);
    if (before[*device].uid == 0) {
      EXPECT_EQ(after, before[*device]) << "the node's owner and mode are what they were";
    }
  }
}

TEST_F(OwnershipTest, OnlyTheRequesterOrTheProcessUsingTheDeviceReleasesIt) {
  PeerProcess requester(kUser);
  auto device = activate(requester, 2);
  ASSERT_TRUE(device);
  PeerProcess otherUser(kOtherUser), sameUser(kUser), root(0);
  struct Case {
    const char* who;
    std::shared_ptr<const ZVXPC::XPCPeer> peer;
    std::string name;
  } refused[] = {
      {"another user", otherUser.peer(), *device},
      {"another process of the same user", sameUser.peer(), *device},
      {"a root process that neither asked for it nor uses it", root.peer(), *device},
      {"no peer at all", nullptr, *device},
      {"a name that is no loop device", requester.peer(), "-h"},
      {"a path", requester.peer(), "../" + *device},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(deactivate(c.peer, c.name)) << c.who;
    EXPECT_TRUE(carries(*device, 2)) << c.who;
  }
  // The module of its volume runs as root and has the device open.
  int fd = ::open(("/dev/" + *device).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(deactivate(thisProcessAs(kOtherUser), *device)) << "a holder of another user";
  EXPECT_TRUE(deactivate(thisProcessAs(0), *device));
  ::close(fd);
  EXPECT_FALSE(carries(*device, 2));
}

TEST_F(OwnershipTest, ALateReleaseNeverReachesTheDeviceThatReusedTheNumber) {
  PeerProcess first(kUser), second(kUser);
  auto earlier = activate(first, 3);
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(deactivate(first.peer(), *earlier));
  // The number is free again: the next device most likely takes it.
  auto later = activate(second, 4);
  ASSERT_TRUE(later);
  EXPECT_FALSE(deactivate(first.peer(), *later)) << "the first requester's second release";
  EXPECT_FALSE(deactivate(first.peer(), *earlier));
  EXPECT_TRUE(carries(*later, 4));
  EXPECT_EQ(node(*later), (Node{kUser, 0, 0600}));
}

TEST_F(OwnershipTest, WhatAnEndedRequesterLeavesIsReleasedUnlessItsVolumeUsesIt) {
  PeerProcess killed(kUser), mounted(kUser);
  auto abandoned = activate(killed, 5);
  auto used = activate(mounted, 6);
  ASSERT_TRUE(abandoned && used);
  // The module of the second volume holds its device.
  auto module = std::make_unique<PeerProcess>(0, 0, "/dev/" + *used);
  ASSERT_TRUE(eventually([&] { return module->holds("/dev/" + *used); }));
  daemon().reconcile();
  EXPECT_TRUE(carries(*abandoned, 5)) << "released while its requester still runs";

  killed.end();
  mounted.end();
  daemon().reconcile();
  EXPECT_FALSE(carries(*abandoned, 5));
  EXPECT_FALSE(fs::exists(image(5)));
  EXPECT_TRUE(notTheUsers(*abandoned));
  EXPECT_TRUE(carries(*used, 6)) << "its volume still uses it";
  EXPECT_NE(node(*used).uid, kUser) << "its node stays the user's once its volume has it";
  EXPECT_FALSE(deactivate(thisProcessAs(kUser), *used)) << "its user may not take it from the volume";

  // The device goes with its last holder, whoever notices; its image with its record.
  module.reset();
  EXPECT_FALSE(carries(*used, 6));
  daemon().reconcile();
  EXPECT_FALSE(fs::exists(image(6)));
}

// This process's threads.
std::set<std::string> threads() {
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) found.insert(entry.path().filename().string());
  return found;
}

// How long `threads` were on a processor or waiting for one, added up: a thread that
// spins is runnable all the time, however loaded the machine; one that sleeps, hardly.
std::optional<std::chrono::nanoseconds> runnableTime(const std::set<std::string>& threads) {
  std::chrono::nanoseconds total{0};
  for (const auto& thread : threads) {
    std::ifstream stats("/proc/self/task/" + thread + "/schedstat");
    unsigned long long running = 0, waiting = 0;
    if (!(stats >> running >> waiting)) return std::nullopt;
    total += std::chrono::nanoseconds(running + waiting);
  }
  return total;
}

TEST_F(OwnershipTest, AVolumeOutlivingItsRequesterLeavesTheWatcherAsleep) {
  if (!fs::exists("/proc/self/schedstat")) GTEST_SKIP() << "the kernel keeps no scheduler statistics";
  PeerProcess requester(kUser);
  auto device = activate(requester, 19);
  ASSERT_TRUE(device);
  auto module = std::make_unique<PeerProcess>(0, 0, "/dev/" + *device);
  ASSERT_TRUE(eventually([&] { return module->holds("/dev/" + *device); }));
  const auto before = threads();
  daemon().startReconciling();
  std::set<std::string> watcher;
  for (const auto& thread : threads()) {
    if (!before.contains(thread)) watcher.insert(thread);
  }
  ASSERT_FALSE(watcher.empty());
  requester.end();
  std::this_thread::sleep_for(200ms);
  auto start = runnableTime(watcher);
  ASSERT_TRUE(start);
  std::this_thread::sleep_for(1s);
  auto end = runnableTime(watcher);
  ASSERT_TRUE(end) << "the watcher ended";
  // Other tests' mounts wake it now and then; a loop that never sleeps fills the second.
  EXPECT_LT(*end - *start, 500ms) << "the watcher runs while nothing changes";
  EXPECT_TRUE(carries(*device, 19)) << "its volume still uses it";
}

TEST_F(OwnershipTest, AUserHoldsABoundedNumberOfDevices) {
  PeerProcess first(kUser), second(kUser), third(kUser), root(0);
  ASSERT_TRUE(activate(first, 7));
  EXPECT_TRUE(activate(second, 8));
  EXPECT_FALSE(activate(third, 9)) << "a third device of one user";
  EXPECT_FALSE(fs::exists(image(9)));
  EXPECT_TRUE(activate(root, 10)) << "root is not bounded";
  // The first attempt ends with nothing using its device: it counts no more, noticed or not.
  first.end();
  EXPECT_TRUE(activate(third, 20));
  EXPECT_FALSE(fs::exists(image(7)));
}

// Requests of one user that run at once each see the others': the bound is taken before
// any of them waits for the disk-image tool.
TEST_F(OwnershipTest, RequestsAtOnceGetNoMoreDevicesThanTheBound) {
  // The real tool, slowed down so that every request is on its way before one is done.
  const fs::path tool = fakeTool(root_.path(), std::string("sleep 0.3\nexec '") + ZV_HDIUTIL_TOOL + "' \"$@\"");
  ZVDaemon::Daemon slow(ZVDaemon::Daemon::Configuration{root_.images(), root_.volumes(), tool, 2});
  std::vector<std::unique_ptr<PeerProcess>> requesters;
  std::vector<std::future<std::optional<std::string>>> requests;
  for (std::uint8_t volume = 30; volume < 36; ++volume) {
    requesters.push_back(std::make_unique<PeerProcess>(kUser));
    requests.push_back(std::async(std::launch::async, [&, volume, requester = requesters.back().get()] {
      return activateWith(slow, *requester, volume);
    }));
  }
  int made = 0;
  for (auto& request : requests) {
    ASSERT_EQ(request.wait_for(60s), std::future_status::ready);
    made += request.get().has_value();
  }
  EXPECT_EQ(made, 2);
  int created = 0;
  for (const std::string& run : fakeToolRuns(root_.path())) created += run.starts_with("create");
  EXPECT_EQ(created, 2) << "images made past the bound";
}

// A user who detaches their own device through the node they were given neither frees
// its number for a file of their own nor keeps the node.
TEST_F(OwnershipTest, AUserWhoDetachesTheirDeviceKeepsNeitherTheNumberNorTheNode) {
  PeerProcess requester(kUser);
  auto device = activate(requester, 21);
  ASSERT_TRUE(device);
  const fs::path own = root_.path() / "own-image";
  std::ofstream(own) << std::string(4096, 'u');
  ASSERT_EQ(::chown(own.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const std::string path = "/dev/" + *device;
  int bound = runAs(kUser, [&] {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::ioctl(fd, LOOP_CLR_FD, 0) != 0) return 2;
    ::close(fd);
    // Once detached, the number is free for a file of the user's own.
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    int file = ::open(own.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || file < 0) return 3;
    return ::ioctl(fd, LOOP_SET_FD, file) == 0 ? 0 : 1;
  });
  EXPECT_NE(bound, 0) << "the user's own file took the number";
  EXPECT_NE(bound, 2) << "the user could not even open their node";
  EXPECT_TRUE(carries(*device, 21));

  requester.end();
  daemon().reconcile();
  EXPECT_FALSE(carries(*device, 21));
  EXPECT_TRUE(notTheUsers(*device));
}

// A free node left to a user (by a user's own detach, or a run of an earlier daemon) is
// never what the node goes back to.
TEST_F(OwnershipTest, ANodeLeftToAUserIsNeverTakenForItsOriginalState) {
  int number;
  {
    support::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(control);
    number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    ASSERT_GE(number, 0);
  }
  const std::string free = "loop" + std::to_string(number);
  ASSERT_TRUE(eventually([&] { return fs::exists("/dev/" + free); }));
  orvelfs::testing::GivenDeviceNode left("/dev/" + free, kUser, kUser, 0600);
  ASSERT_TRUE(left);
  PeerProcess other(kOtherUser);
  auto device = activate(other, 22);
  ASSERT_TRUE(device);
  if (*device != free) {
    EXPECT_TRUE(deactivate(other.peer(), *device));
    GTEST_SKIP() << "a test beside this one took the free number first";
  }
  ASSERT_TRUE(deactivate(other.peer(), *device));
  if (!fs::exists("/sys/block/" + free + "/loop/backing_file")) {
    EXPECT_EQ(node(free), standardNode()) << "the node went back to the user it was left to";
  }
}

// A daemon that ended (killed, say) gives back nothing itself: the next one releases
// what it finds of its own once nothing uses it — the devices of its images, images
// without a device, the nodes they had, and the mount points it made.
TEST_F(OwnershipTest, AStartingDaemonReleasesWhatAnEarlierRunLeft) {
  PeerProcess requester(kUser), mountProgram(kUser);
  auto left = activate(requester, 11);
  ASSERT_TRUE(left);
  std::ofstream(image(12)) << "an image without a device";
  // A mount point handed to its volume, and one whose volume is still mounted when the
  // next daemon starts.
  ASSERT_TRUE(createMountPoint(mountProgram, "handed"));
  ASSERT_TRUE(createMountPoint(mountProgram, "mounted"));
  const fs::path handed = root_.volumes() / "handed", mounted = root_.volumes() / "mounted";
  ASSERT_EQ(::mount("volume", handed.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("volume", mounted.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  mountProgram.end();
  daemon().reconcile();

  served_.reset();
  ASSERT_EQ(::umount2(handed.c_str(), 0), 0);
  ZVDaemon::Daemon restarted(ZVDaemon::Daemon::Configuration{root_.images(), root_.volumes(), ZV_HDIUTIL_TOOL});
  restarted.reconcile(true);
  EXPECT_FALSE(carries(*left, 11));
  EXPECT_FALSE(fs::exists(image(11)));
  EXPECT_FALSE(fs::exists(image(12)));
  EXPECT_TRUE(notTheUsers(*left));
  EXPECT_FALSE(fs::exists(handed)) << "a mount point handed to root stays for good";
  EXPECT_TRUE(fs::exists(mounted)) << "removed under its volume";

  ASSERT_EQ(::umount2(mounted.c_str(), 0), 0);
  restarted.reconcile();
  EXPECT_FALSE(fs::exists(mounted));
}

// A user who drops files into the fresh mount point made for them and ends their mount
// program keeps neither the files nor the name, and nothing beyond the name is touched.
TEST_F(OwnershipTest, AMountPointMadeForAnAttemptGoesWithWhatWasPutIntoIt) {
  const fs::path volumes = root_.volumes();
  PeerProcess failed(kUser), written(kUser);
  ASSERT_TRUE(createMountPoint(failed, "failed"));
  ASSERT_TRUE(createMountPoint(written, "written"));
  fs::create_directories(volumes / "mine");
  const fs::path precious = root_.path() / "precious";
  std::ofstream(precious) << "root's";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const fs::path into = volumes / "written";
  ASSERT_EQ(runAs(kUser, [&] {
              std::ofstream(into / "note") << "a file of the user";
              fs::create_directories(into / "deep" / "er");
              std::ofstream(into / "deep" / "er" / "file") << "deeper";
              fs::create_symlink(precious, into / "link");
              fs::create_symlink(precious, into / "deep" / "link");
              return 0;
            }),
            0);
  daemon().reconcile();
  EXPECT_TRUE(fs::exists(volumes / "failed")) << "removed while its requester runs";
  EXPECT_TRUE(fs::exists(into / "note"));

  failed.end();
  written.end();
  daemon().reconcile();
  EXPECT_FALSE(fs::exists(volumes / "failed"));
  EXPECT_FALSE(fs::exists(into)) << "the name stays its user's for good";
  EXPECT_TRUE(fs::exists(volumes / "mine")) << "one the daemon did not make stays";
  EXPECT_EQ(fs::file_size(precious), 6u) << "a link's target went with it";

  // The name is free for everyone.
  PeerProcess other(kOtherUser);
  EXPECT_TRUE(createMountPoint(other, "written", kOtherUser));
  // A user cannot have one made for someone else.
  EXPECT_FALSE(createMountPoint(other, "theirs", kUser));
  EXPECT_FALSE(fs::exists(volumes / "theirs"));
}

TEST_F(OwnershipTest, AUserHasABoundedNumberOfNamesInTheVolumesDirectory) {
  PeerProcess first(kUser), second(kUser), root(0);
  ASSERT_TRUE(createMountPoint(first, "a"));
  ASSERT_TRUE(createMountPoint(second, "b"));
  EXPECT_FALSE(createMountPoint(second, "c")) << "a third name of one user";
  EXPECT_FALSE(fs::exists(root_.volumes() / "c"));
  EXPECT_TRUE(createMountPoint(second, "b")) << "a name of theirs again is no new one";
  EXPECT_TRUE(createMountPoint(root, "d", 0)) << "root is not bounded";
  first.end();
  daemon().reconcile();
  EXPECT_TRUE(createMountPoint(second, "c"));
}

// A second daemon on the same image directory would take the first one's devices for
// leftovers of an earlier run and release them under it: it does not start while the
// first runs, and does once the first has gone.
TEST_F(OwnershipTest, ASecondDaemonOnTheSameImagesDoesNotStartBesideTheFirst) {
  daemon().startReconciling();
  PeerProcess requester(kUser);
  auto device = activate(requester, 13);
  ASSERT_TRUE(device);
  const ZVDaemon::Daemon::Configuration same{root_.images(), root_.volumes(), ZV_HDIUTIL_TOOL};
  {
    ZVDaemon::Daemon second(same);
    EXPECT_THROW(second.startReconciling(), std::system_error);
  }
  EXPECT_TRUE(carries(*device, 13)) << "the second daemon released the first one's device";
  EXPECT_TRUE(fs::exists(image(13)));

  served_.reset();
  ZVDaemon::Daemon next(same);
  EXPECT_NO_THROW(next.startReconciling());
}

// Once its volume has it, someone else (an administrator's losetup -d) detaches a device
// and another file takes its number: the daemon forgets the device and leaves the number
// alone, and a late release of the module finds nothing of it.
TEST_F(OwnershipTest, ANumberSomeoneElseTookAfterTheVolumeIsLeftAlone) {
  PeerProcess requester(kUser);
  auto device = activate(requester, 14);
  ASSERT_TRUE(device);
  auto module = std::make_unique<PeerProcess>(0, 0, "/dev/" + *device);
  ASSERT_TRUE(eventually([&] { return module->holds("/dev/" + *device); }));
  requester.end();
  daemon().reconcile();
  ASSERT_TRUE(carries(*device, 14));
  detachDirectly(*device);
  module.reset();
  // Unless a test beside this one took the number first: then that one is the stranger.
  const fs::path stranger = root_.path() / ("stranger-" + *device);
  const bool strangerHasIt = attachOn(*device, stranger);
  const std::string occupant = backingFile(*device);
  daemon().reconcile();
  if (!occupant.empty()) {
    EXPECT_EQ(backingFile(*device), occupant) << "the daemon detached what has the number now";
  }
  EXPECT_FALSE(deactivate(thisProcessAs(0), *device)) << "a release reached the device that has the number now";
  if (strangerHasIt) {
    EXPECT_EQ(backingFile(*device), stranger.string());
    detachDirectly(*device);
  }
}

// Nothing the daemon does for a request or a pass looks into a volume whose server never
// answers, not even one mounted under /dev and held open by a process that asks to
// release a device.
TEST_F(OwnershipTest, AVolumeThatNeverAnswersUnderDevStopsNoRequestAndNoPass) {
  if (!fs::exists("/dev/fuse") || !fs::is_directory("/dev/shm")) GTEST_SKIP() << "needs /dev/fuse and /dev/shm";
  std::string pattern = "/dev/shm/zvdaemon-silent-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path mountPoint = fs::path(pattern) / "mnt";
  fs::create_directory(mountPoint);
  {
    fskitdtest::SilentVolume silent(mountPoint, kUser, kUser, 30s);
    ASSERT_TRUE(silent) << std::strerror(errno);
    PeerProcess requester(kUser);
    auto device = activate(requester, 15);
    ASSERT_TRUE(device);
    // A process of the device's user, and one of root's, hold the volume (not the device)
    // and ask for the release: whether they hold the device is read from their descriptors.
    for (uid_t asker : {kUser, uid_t{0}}) {
      SCOPED_TRACE(asker);
      PeerProcess holder(asker, asker, mountPoint.string(), O_PATH);
      ASSERT_TRUE(eventually([&] { return holder.holds(mountPoint.string()); }));
      auto refused = std::async(std::launch::async, [&] { return deactivate(holder.peer(), *device); });
      ASSERT_EQ(refused.wait_for(20s), std::future_status::ready) << "the release waits on the volume";
      EXPECT_FALSE(refused.get());
    }
    PeerProcess holder(kUser, kUser, mountPoint.string(), O_PATH);
    ASSERT_TRUE(eventually([&] { return holder.holds(mountPoint.string()); }));
    requester.end();
    auto pass = std::async(std::launch::async, [&] { daemon().reconcile(); });
    ASSERT_EQ(pass.wait_for(20s), std::future_status::ready) << "the pass waits on the volume";
    EXPECT_FALSE(carries(*device, 15));
    EXPECT_FALSE(silent.ended());
  }
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
}

} // namespace
} // namespace daemontest
