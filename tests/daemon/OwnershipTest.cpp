// Devices and mount points belong to whoever asked for them: the node is theirs alone and
// goes back to what it was, nobody else may release the device, and what a requester leaves
// when it ends is released.
#include "DaemonTestSupport.h"

#include "ZVXPC/URL.h"
#include "ZVXPC/UUID.h"

#include "ZVFoundation/DiskImage.h"

#include "ZVDaemon/DeviceUsers.h"

#include <gtest/gtest.h>

#include "DeviceNode.h"
#include "FuseConnections.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

namespace daemontest {
namespace {

using ZVXPC::UUID;
namespace fs = std::filesystem;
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
  // Back to the state a fresh node has first: tests beside this one take a free node of the
  // user for a fault, and compare a released node with what it was.
  const group* disk = ::getgrnam("disk");
  ASSERT_EQ(::fchown(fd.get(), 0, disk ? disk->gr_gid : 0), 0);
  ASSERT_EQ(::fchmod(fd.get(), 0660), 0);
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
      concurrency::blockOn(ZVFoundation::DiskImage::detach(name, ZV_HDIUTIL_TOOL));
    }
  }

  std::optional<std::string> activate(const PeerProcess& requester, std::uint8_t volume) {
    try {
      return as(requester.peer(), [&] {
               return daemon().activateDevice(Protocol::ActivateDevice::Message{identifier(volume)});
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
  fs::path image(std::uint8_t volume) const { return root_.images() / (identifier(volume).uuidString() + ".dmg"); }
  bool attachedTo(const std::string& device, std::uint8_t volume) const {
    return backingFile(device) == image(volume).string();
  }
  ZVDaemon::Daemon& daemon() { return served_->daemon(); }

  const std::map<std::string, Node> nodesBefore_ = loopNodes();
  oslog::ScopedLogCapture capture_;
  RuntimeRoot root_;
  std::unique_ptr<ServedDaemon> served_ =
      std::make_unique<ServedDaemon>(root_, ZV_HDIUTIL_TOOL, trustingEnvironment(root_), 2);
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
  EXPECT_FALSE(attachedTo(*device, 1));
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
    EXPECT_TRUE(attachedTo(*device, 2)) << c.who;
  }
  // The module of its volume runs as root and has the device open.
  int fd = ::open(("/dev/" + *device).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(deactivate(thisProcessAs(kOtherUser), *device)) << "a holder of another user";
  EXPECT_TRUE(deactivate(thisProcessAs(0), *device));
  ::close(fd);
  EXPECT_FALSE(attachedTo(*device, 2));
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
  EXPECT_TRUE(attachedTo(*later, 4));
  EXPECT_EQ(node(*later), (Node{kUser, 0, 0600}));
}

TEST_F(OwnershipTest, WhatAnEndedRequesterLeavesIsReleasedUnlessItsVolumeUsesIt) {
  PeerProcess killed(kUser), mounted(kUser);
  auto abandoned = activate(killed, 5);
  auto used = activate(mounted, 6);
  ASSERT_TRUE(abandoned && used);
  // The module of the second volume holds its device.
  auto module = std::make_unique<PeerProcess>(0, 0, "/dev/" + *used);
  ASSERT_TRUE(eventually([&] { return ZVDaemon::DeviceUsers::holders(node(*used).device).size() == 1; }));
  daemon().reconcile();
  EXPECT_TRUE(attachedTo(*abandoned, 5)) << "released while its requester still runs";

  killed.end();
  mounted.end();
  daemon().reconcile();
  EXPECT_FALSE(attachedTo(*abandoned, 5));
  EXPECT_FALSE(fs::exists(image(5)));
  EXPECT_TRUE(notTheUsers(*abandoned));
  EXPECT_TRUE(attachedTo(*used, 6)) << "its volume still uses it";
  EXPECT_FALSE(deactivate(thisProcessAs(kUser), *used)) << "its user may not take it from the volume";

  module.reset();
  daemon().reconcile();
  EXPECT_FALSE(attachedTo(*used, 6));
  EXPECT_FALSE(fs::exists(image(6)));
}

TEST_F(OwnershipTest, AVolumeOutlivingItsRequesterLeavesTheWatcherAsleep) {
  PeerProcess requester(kUser);
  auto device = activate(requester, 19);
  ASSERT_TRUE(device);
  auto module = std::make_unique<PeerProcess>(0, 0, "/dev/" + *device);
  ASSERT_TRUE(eventually([&] { return ZVDaemon::DeviceUsers::holders(node(*device).device).size() == 1; }));
  daemon().startReconciling();
  requester.end();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Each pass searches every process's descriptors: one after another, they
  // take a whole core while the volume is mounted.
  auto cpu = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  auto before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpu() - before, std::chrono::milliseconds(250)) << "the watcher runs while nothing changes";
  EXPECT_TRUE(attachedTo(*device, 19)) << "its volume still uses it";
}

TEST_F(OwnershipTest, AUserHoldsABoundedNumberOfDevices) {
  PeerProcess user(kUser), root(0);
  auto first = activate(user, 7);
  ASSERT_TRUE(first);
  EXPECT_TRUE(activate(user, 8));
  EXPECT_FALSE(activate(user, 9)) << "a third device of one user";
  EXPECT_FALSE(fs::exists(image(9)));
  EXPECT_TRUE(activate(root, 10)) << "root is not bounded";
  // One of them is detached by someone else while the user's process still runs.
  detachDirectly(*first);
  EXPECT_TRUE(activate(user, 20)) << "a device that went still counts";
  EXPECT_FALSE(fs::exists(image(7)));
}

TEST_F(OwnershipTest, AStartingDaemonReleasesWhatAnEarlierRunLeft) {
  PeerProcess requester(kUser);
  auto left = activate(requester, 11);
  ASSERT_TRUE(left);
  std::ofstream(image(12)) << "an image without a device";
  // The daemon ends with the device attached; a new one starts.
  served_.reset();
  ZVDaemon::Daemon restarted(ZVDaemon::Daemon::Configuration{root_.images(), root_.volumes(), ZV_HDIUTIL_TOOL});
  restarted.reconcile(true);
  EXPECT_FALSE(attachedTo(*left, 11));
  EXPECT_FALSE(fs::exists(image(11)));
  EXPECT_FALSE(fs::exists(image(12)));
  EXPECT_TRUE(notTheUsers(*left));
}

TEST_F(OwnershipTest, AMountPointMadeForAnAttemptGoesWithItWhenNothingIsMountedOnIt) {
  const fs::path volumes = root_.volumes();
  auto create = [&](const PeerProcess& requester, const std::string& name) {
    as(requester.peer(), [&] {
      return daemon().createMountPoint(
          Protocol::CreateMountPoint::Message{ZVXPC::URL::fileURL((volumes / name).string()), kUser, kUser});
    });
  };
  PeerProcess failed(kUser), keeps(kUser);
  create(failed, "failed");
  create(keeps, "written");
  fs::create_directories(volumes / "mine");
  std::ofstream(volumes / "written" / "note") << "a file of the user";
  daemon().reconcile();
  EXPECT_TRUE(fs::exists(volumes / "failed")) << "removed while its requester runs";

  failed.end();
  keeps.end();
  daemon().reconcile();
  EXPECT_FALSE(fs::exists(volumes / "failed"));
  EXPECT_TRUE(fs::exists(volumes / "written" / "note")) << "a directory with entries stays";
  EXPECT_TRUE(fs::exists(volumes / "mine")) << "one the daemon did not make stays";

  // A user cannot have one made for someone else.
  PeerProcess other(kOtherUser);
  EXPECT_THROW(create(other, "theirs"), Protocol::CreateMountPoint::Error);
  EXPECT_FALSE(fs::exists(volumes / "theirs"));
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
  EXPECT_TRUE(attachedTo(*device, 13)) << "the second daemon released the first one's device";
  EXPECT_TRUE(fs::exists(image(13)));

  served_.reset();
  ZVDaemon::Daemon next(same);
  EXPECT_NO_THROW(next.startReconciling());
}

// Someone else (an administrator's losetup -d, another program) detaches a device the
// daemon still records: the daemon never detaches or takes whatever has the number now,
// and the image of the device that went does not stay.
TEST_F(OwnershipTest, ADeviceSomeoneElseReleasedLeavesNoImageAndTheNumberAlone) {
  enum class Then { requesterEnds, strangerTakesTheNumber, strangerUsesTheNumber, requesterReleases };
  struct Case {
    const char* what;
    Then then;
    std::uint8_t volume;
  } cases[] = {
      {"its requester ends", Then::requesterEnds, 14},
      {"a stranger attaches on the number, then its requester ends", Then::strangerTakesTheNumber, 15},
      {"a stranger attaches on the number and keeps it open, then its requester ends", Then::strangerUsesTheNumber, 17},
      {"its requester releases it", Then::requesterReleases, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerProcess requester(kUser);
    auto device = activate(requester, c.volume);
    ASSERT_TRUE(device);
    detachDirectly(*device);
    const fs::path stranger = root_.path() / ("stranger-" + *device);
    bool strangerHasIt = false;
    std::unique_ptr<PeerProcess> strangersUse;
    switch (c.then) {
    case Then::requesterEnds: requester.end(); break;
    case Then::strangerTakesTheNumber:
    case Then::strangerUsesTheNumber:
      // Unless a test beside this one took the number first: then that one is the stranger.
      strangerHasIt = attachOn(*device, stranger);
      if (strangerHasIt && c.then == Then::strangerUsesTheNumber) {
        strangersUse = std::make_unique<PeerProcess>(0, 0, "/dev/" + *device);
        ASSERT_TRUE(eventually([&] { return ZVDaemon::DeviceUsers::holders(node(*device).device).size() == 1; }));
      }
      requester.end();
      break;
    case Then::requesterReleases: EXPECT_FALSE(deactivate(requester.peer(), *device)); break;
    }
    const std::string occupant = backingFile(*device);
    daemon().reconcile();
    EXPECT_FALSE(fs::exists(image(c.volume))) << "the image of the released device stays";
    // (A free number may be taken by a test beside this one meanwhile.)
    if (!occupant.empty()) {
      EXPECT_EQ(backingFile(*device), occupant) << "the daemon detached what has the number now";
    }
    if (strangerHasIt) {
      EXPECT_EQ(occupant, stranger.string());
    }
    strangersUse.reset();
    if (strangerHasIt) detachDirectly(*device);
  }
}

// The daemon gets a number back whose earlier device someone else released: the earlier
// device's image goes.
TEST_F(OwnershipTest, ANumberThatComesBackTakesTheImageOfItsEarlierDeviceAlong) {
  PeerProcess requester(kUser);
  // Tests beside this one take free numbers too: tried again until the number comes back.
  for (std::uint8_t earlier = 100; earlier < 120; earlier += 2) {
    const std::uint8_t later = earlier + 1;
    auto device = activate(requester, earlier);
    ASSERT_TRUE(device);
    detachDirectly(*device);
    auto again = activate(requester, later);
    ASSERT_TRUE(again);
    if (*again != *device) {
      EXPECT_TRUE(deactivate(requester.peer(), *again));
      continue;
    }
    EXPECT_FALSE(fs::exists(image(earlier)));
    EXPECT_TRUE(attachedTo(*again, later));
    return;
  }
  GTEST_SKIP() << "tests beside this one took every freed number first";
}


// Looking for who holds a device never waits on a file system: a process holding a file of
// a FUSE volume whose server does not answer (here, not even its INIT) is passed over.
TEST(DeviceUsersTest, AFileOfAVolumeThatDoesNotAnswerDoesNotStopTheSearch) {
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "needs root and /dev/fuse";
  std::string pattern = (fs::temp_directory_path() / "device-users-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern, mountPoint = root / "mnt";
  fs::create_directory(mountPoint);
  int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fuse, 0);
  const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
  ASSERT_EQ(::mount("silent", mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()), 0)
      << std::strerror(errno);
  // O_PATH asks the file system nothing; a child keeps it open.
  int held = ::open(mountPoint.c_str(), O_PATH);
  ASSERT_GE(held, 0) << std::strerror(errno);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::pause();
    ::_exit(0);
  }
  ::close(held);

  auto search = std::async(std::launch::async, [] { return ZVDaemon::DeviceUsers::holders(makedev(7, 255)); });
  EXPECT_EQ(search.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the search waits on the volume";

  testsupport::abortFuseConnections(root);
  search.wait();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::umount2(mountPoint.c_str(), MNT_DETACH);
  ::close(fuse);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

} // namespace
} // namespace daemontest
