/*
 * Sends activation and deactivation requests to a served daemon and checks the answer, the log
 * lines and what is left on disk. Each daemon works below a private runtime root, where the image
 * directory lies. Tests that make real loop devices use the real disk-image tool and skip where
 * that is impossible; the others mostly give the daemon a shell script in its place, which stages
 * a failing step and records its runs, so a test can also show that the tool was not reached. The
 * last test needs no daemon and asks the image directory's naming rule directly.
 */
#include "DaemonTestSupport.h"

#include "ZVXPC/UUID.h"

#include "ZVFoundation/DiskImage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>

namespace daemontest {
namespace {

using ZVXPC::UUID;
namespace fs = std::filesystem;

const UUID kIdentifier = *UUID::parse("6F1A2B3C-4D5E-4F60-8172-839405A6B7C8");
// Upper case matters here: image names are built from this text, and the same identifier in lower
// case is not accepted as an image name.
const std::string kText = "6F1A2B3C-4D5E-4F60-8172-839405A6B7C8";

class DeviceTest : public ::testing::Test {
protected:
  // Runs before root_ is destroyed, so devices can still be matched to this root. The daemon a
  // test served is a local of the test body and is already gone by now.
  ~DeviceTest() override {
    // Whatever a failed case left attached from this root is detached again.
    for (const auto& name : loopDevicesBelow(root_))
      concurrency::blockOn(ZVFoundation::DiskImage::detach(name, ZV_HDIUTIL_TOOL));
  }

  bool canAttach() const { return ::geteuid() == 0 && fs::exists("/dev/loop-control"); }

  // The tool decides what a test exercises: the real one makes devices, a script stages its
  // answers. The daemon serves only as long as the returned pointer lives, so a test keeps it
  // until its last request.
  std::unique_ptr<ServedDaemon> serve(fs::path tool) {
    return std::make_unique<ServedDaemon>(root_, std::move(tool), trustingEnvironment(root_));
  }
  bool logged(oslog::Level level, const std::string& line) const { return capture_.contains("daemon", level, line); }

  // Declared before root_ and built before any daemon is served, so it also catches what a daemon
  // logs while it starts.
  oslog::ScopedLogCapture capture_;
  RuntimeRoot root_;
};

TEST_F(DeviceTest, ActivationMakesALoopDeviceCarryingTheIdentifierAndDeactivationReleasesIt) {
  if (!canAttach()) GTEST_SKIP() << "needs root and loop devices";
  auto daemon = serve(ZV_HDIUTIL_TOOL);
  auto activated = daemon->send(Protocol::ActivateDevice::path, Protocol::ActivateDevice::Message{kIdentifier});
  ASSERT_TRUE(activated.isSuccess());
  const std::string device = activated.get().bsdName;
  ASSERT_TRUE(ZVDaemon::Daemon::isLoopDeviceName(device)) << device;
  const fs::path image = root_.images() / (kText + ".dmg");
  EXPECT_EQ(backingFile(device), image.string());
  EXPECT_EQ(fs::file_size(image), 4096u);

  // The identifier is read back through the device node, not from the image file, so this also
  // shows that the node leads to the right image.
  std::array<std::uint8_t, 16> start{};
  int fd = ::open(("/dev/" + device).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, start.data(), start.size(), 0), 16);
  ::close(fd);
  EXPECT_EQ(start, kIdentifier.bytes());

  struct stat info {};
  ASSERT_EQ(::stat(("/dev/" + device).c_str(), &info), 0);
  // The requester (this process, root) alone.
  EXPECT_EQ(info.st_uid, 0u);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so a stray
  // special bit would fail the comparison too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(root_.images().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(logged(oslog::Level::info, "Activate device for volume " + kText));
  EXPECT_TRUE(logged(oslog::Level::info, "Activated device " + device + " for volume " + kText));

  auto deactivated = daemon->send(Protocol::DeactivateDevice::path, Protocol::DeactivateDevice::Message{device});
  EXPECT_TRUE(deactivated.isSuccess());
  // Compared with the image and not with an empty name: loop numbers are shared by the whole
  // machine, and another program may have taken this one as soon as it was free.
  EXPECT_NE(backingFile(device), image.string());
  EXPECT_FALSE(fs::exists(image));
  EXPECT_TRUE(logged(oslog::Level::info, "Deactivate device " + device));
  EXPECT_TRUE(logged(oslog::Level::info, "Detach device"));
  EXPECT_TRUE(logged(oslog::Level::info, "Remove disk image file://" + image.string()));
}

// A file that already has the volume's name makes the activation fail, and the cleanup after that
// failure must not remove it, since this activation did not make it.
TEST_F(DeviceTest, AnImageOfTheSameVolumeIsNeverCreatedTwice) {
  fs::create_directories(root_.images());
  fs::permissions(root_.images(), fs::perms(0700));
  const fs::path image = root_.images() / (kText + ".dmg");
  std::ofstream(image) << "in use";
  auto daemon = serve(ZV_HDIUTIL_TOOL);
  auto activated = daemon->send(Protocol::ActivateDevice::path, Protocol::ActivateDevice::Message{kIdentifier});
  ASSERT_TRUE(activated.isFailure());
  EXPECT_EQ(activated.error(), Protocol::ActivateDevice::Error::attachingDiskImageFailed);
  // The 6 bytes are the text "in use". A truncated or overwritten file would have another size,
  // and for a removed one file_size throws.
  EXPECT_EQ(fs::file_size(image), 6u);
}

// The script succeeds at both steps, so only what attach prints can cause the failure. The doubled
// backslash reaches the shell as \n, which printf turns into a line break: the first output is two
// device lines, the others are one path each that is no loop device directly under /dev.
TEST_F(DeviceTest, AnAttachThatNamesNoSingleLoopDeviceFailsInitialization) {
  for (std::string output : {"/dev/loop1\\n/dev/loop2", "/tmp/loop1", "/dev/sda", "/dev/mapper/loop1"}) {
    // Clears the script's record of its runs, so that the count below covers this round alone: one
    // create and one attach, and no detach with a name taken from the bad output.
    fs::remove(root_.path() / "arguments");
    auto tool = fakeTool(root_.path(), "case \"$1\" in create) : > \"$6\";; attach) printf '" + output + "\\n';; esac");
    auto daemon = serve(tool);
    auto activated = daemon->send(Protocol::ActivateDevice::path, Protocol::ActivateDevice::Message{kIdentifier});
    ASSERT_TRUE(activated.isFailure()) << output;
    EXPECT_EQ(activated.error(), Protocol::ActivateDevice::Error::initializingDeviceFailed) << output;
    auto messages = capture_.messages("daemon");
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("Unexpected device path: ", 0) == 0; }));
    // The attach reported success, yet the image goes: no usable device came of it, and a file
    // left behind would block the next activation of this volume.
    EXPECT_FALSE(fs::exists(root_.images() / (kText + ".dmg"))) << output;
    // Nothing it said reaches the tool again.
    EXPECT_EQ(fakeToolRuns(root_.path()).size(), 2u) << output;
    // Without this the "Unexpected device path" line of one round would satisfy the check of the
    // next.
    capture_.sink().clear();
  }
}

// The requester gets the same error for either step; only the log tells which one failed and with
// what status. In the first case every command exits with 1, so create already fails. In the
// second, create makes an empty file at its sixth argument and attach then exits with 3.
TEST_F(DeviceTest, AFailedCreateOrAttachGivesAttachingDiskImageFailed) {
  struct Case {
    std::string body;
    std::string logLine;
  } cases[] = {
      {"exit 1", "Failed to attach device: DiskImage.Error.createFailed (status 1)"},
      {"case \"$1\" in create) : > \"$6\";; attach) exit 3;; esac",
       "Failed to attach device: DiskImage.Error.attachFailed (status 3)"},
  };
  for (const auto& c : cases) {
    auto daemon = serve(fakeTool(root_.path(), c.body));
    auto activated = daemon->send(Protocol::ActivateDevice::path, Protocol::ActivateDevice::Message{kIdentifier});
    ASSERT_TRUE(activated.isFailure()) << c.body;
    EXPECT_EQ(activated.error(), Protocol::ActivateDevice::Error::attachingDiskImageFailed) << c.body;
    // The log is not cleared between the cases, but their lines differ, so neither can pass on the
    // other's.
    EXPECT_TRUE(logged(oslog::Level::error, c.logLine)) << c.body;
    EXPECT_FALSE(fs::exists(root_.images() / (kText + ".dmg"))) << c.body;
  }
}

TEST_F(DeviceTest, DeactivationActsOnlyOnDevicesTheDaemonMade) {
  // Devices backed by images of its own directory that it did not make this run are not
  // released on request; nothing reaches the tool.
  fs::create_directories(root_.images());
  const std::string ours = (root_.images() / (kText + ".dmg")).string();
  std::ofstream(ours) << "image";
  std::ofstream(root_.path() / "report.plist") << infoReport({{"/dev/loop7", ours}});
  // The script would report loop7 as backed by the daemon's own image and let a detach succeed, so
  // a refusal below can only be the daemon's own decision.
  auto tool = fakeTool(root_.path(), "case \"$1\" in info) cat '" + (root_.path() / "report.plist").string() +
                                         "';; detach) exit 0;; esac");
  auto daemon = serve(tool);
  // The first six are no loop device names: "-h" could be read as an option and the two with ".."
  // as paths. The last two are well formed but have no record in this run, and they get the same
  // error.
  for (std::string name : {"sda", "-h", "loop", "loopx", "../loop7", "loop7/..", "loop7", "loop9"}) {
    auto refused = daemon->send(Protocol::DeactivateDevice::path, Protocol::DeactivateDevice::Message{name});
    ASSERT_TRUE(refused.isFailure()) << name;
    EXPECT_EQ(refused.error(), Protocol::DeactivateDevice::Error::detachingDeviceFailed) << name;
  }
  EXPECT_TRUE(fakeToolRuns(root_.path()).empty());
  EXPECT_TRUE(fs::exists(ours));
}

// Whoever owns the directory could swap the images in it, so a foreign owner stops the activation
// before the tool runs even once. The script exits with 0 and would not be the cause of a failure.
TEST_F(DeviceTest, AnImageDirectoryOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::create_directories(root_.images());
  ASSERT_EQ(::chown(root_.images().c_str(), 12345, 12345), 0);
  auto daemon = serve(fakeTool(root_.path(), "exit 0"));
  auto activated = daemon->send(Protocol::ActivateDevice::path, Protocol::ActivateDevice::Message{kIdentifier});
  ASSERT_TRUE(activated.isFailure());
  EXPECT_EQ(activated.error(), Protocol::ActivateDevice::Error::attachingDiskImageFailed);
  EXPECT_TRUE(fakeToolRuns(root_.path()).empty());
}

// What a device carries is judged by the name the kernel gives it: a path through a link
// (or through a volume that may never answer) is not looked up to find out where it leads.
TEST(ImageDirectory, AnImagePathIsJudgedAsGivenWithoutALookUp) {
  RuntimeRoot root;
  fs::create_directories(root.images());
  fs::create_directory_symlink(root.images(), root.path() / "link");
  // Both objects stand for the same directory, one given by its real path and one through the
  // link. The cases show that the directory's own path is resolved, while an image path is
  // compared as it stands.
  const ZVDaemon::ImageDirectory images(root.images());
  const ZVDaemon::ImageDirectory throughLink(root.path() / "link");
  const std::string name = kText + ".dmg";
  struct Case {
    const char* what;
    const ZVDaemon::ImageDirectory& directory;
    fs::path image;
    bool owned;
  } cases[] = {
      {"in it", images, root.images() / name, true},
      {"in it, its name removed", images, (root.images() / name).string() + " (deleted)", true},
      {"named as the kernel names it, the directory given through a link", throughLink, root.images() / name, true},
      {"reached through a link", images, root.path() / "link" / name, false},
      {"in another directory", images, root.path() / name, false},
      {"below it", images, root.images() / "inner" / name, false},
      {"not named after a volume", images, root.images() / "6f1a2b3c-4d5e-4f60-8172-839405a6b7c8.dmg", false},
  };
  for (const auto& c : cases) {
    // For an image whose name was removed the kernel appends " (deleted)" to the path. That one
    // still counts as owned, so its device can be recognised after the file is gone.
    EXPECT_EQ(c.directory.ownedImageName(c.image).has_value(), c.owned) << c.what;
  }
}

} // namespace
} // namespace daemontest
