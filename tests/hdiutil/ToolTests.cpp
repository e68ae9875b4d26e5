/*
 * Runs the disk image command-line tool as a child process and checks its exit status, standard
 * output and standard error for create, attach, detach and info. Each test builds an argument
 * list, passes it to tool(), and compares the returned Outcome with exact texts or with the state
 * on disk and in sysfs. Files live in a ScratchDir that is removed at scope end, and an attached
 * loop device is held by an Attached guard that detaches it through the same tool. Tests that need
 * real loop devices skip themselves when canAttach() says no.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A private temporary directory, removed with its contents when the object goes. Declare it before
// anything that still needs its files on destruction, since locals are destroyed in reverse order.
class ScratchDir {
public:
  ScratchDir() {
    char pattern[] = "/tmp/zv-hdiutil-XXXXXX";
    if (::mkdtemp(pattern)) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The path stays empty when mkdtemp failed, and then there is nothing to remove. The
    // error_code overload keeps a failed removal from throwing out of a destructor.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

private:
  fs::path path_;
};

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What one run of the tool left behind. A status of -1 means that it did not start or did not exit
// normally, so it can't be mistaken for the 0 or 1 the tests expect.
struct Outcome {
  int status = -1;
  std::string output;
  std::string error; // standard error: what the tool says when it refuses
};

// Runs the tool with its standard output and error in files of a scratch
// directory, so that a large report cannot block it.
Outcome tool(const std::vector<std::string>& arguments) {
  ScratchDir dir;
  const fs::path out = dir / "out", err = dir / "err";
  std::vector<std::string> args{ZV_HDIUTIL_TOOL};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in args, so args must not grow or change from here until the
  // spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  // posix_spawn returns its error code directly. The failure is recorded in the calling test, and
  // the default Outcome goes back with status -1.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << args[0];
    return outcome;
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so only EINTR repeats it. The
  // output files are read after this, when the child has finished writing.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.output = contentsOf(out);
  outcome.error = contentsOf(err);
  return outcome;
}

// Joins the arguments for failure messages, each followed by a space, so that the tool's error
// text can be appended directly.
std::string shown(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& a : arguments) text += a + " ";
  return text;
}

// A device the test attached; detached when it goes.
class Attached {
public:
  explicit Attached(std::string device) : device_(std::move(device)) {}
  ~Attached() {
    // The tool takes the bare name, so the five characters of "/dev/" are cut: "/dev/loop7"
    // becomes "loop7". An empty or released name fails the prefix test and nothing is detached.
    if (device_.rfind("/dev/loop", 0) == 0) tool({"detach", device_.substr(5)});
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  const std::string& device() const { return device_; }
  // The device went by itself: its name may already belong to someone else's image.
  void release() { device_.clear(); }

private:
  std::string device_;
};

bool canAttach() { return ::geteuid() == 0 && ::access("/dev/loop-control", F_OK) == 0; }

} // namespace

TEST(HdiutilTool, RefusesMalformedCommandLines) {
  // All the create cases share one path that must still not exist at the end, which shows that a
  // refused command line left no file behind.
  ScratchDir dir;
  const std::string never = (dir / "never.dmg").string();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"mount", never},
      {"create", never},
      {"create", "-size", "4096", "-layout", "GPTSPUD", never},
      {"create", "-size", "0", never},
      {"create", "-size", "-5", never},
      {"create", "-size", "4k", never},
      {"info"},
      {"info", "-xml"},
      {"detach"},
  };
  for (const auto& arguments : cases) {
    Outcome outcome = tool(arguments);
    EXPECT_EQ(outcome.status, 1) << shown(arguments);
    // Refused for its form, with the usage, not failed on the way.
    EXPECT_NE(outcome.error.find("usage: zv-hdiutil"), std::string::npos) << shown(arguments) << outcome.error;
  }
  EXPECT_FALSE(fs::exists(never));
}

TEST(HdiutilTool, AttachWithoutNomountIsRefusedForTheOption) {
  ScratchDir dir;
  const std::string image = (dir / "volume.dmg").string();
  ASSERT_EQ(tool({"create", "-size", "4096", image}).status, 0);
  Outcome outcome = tool({"attach", image});
  // Had it attached after all, the device goes again.
  Attached leftover(outcome.status == 0 ? outcome.output.substr(0, outcome.output.find('\n')) : "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.error.rfind("zv-hdiutil: attach: only -nomount is supported\n", 0), 0u) << outcome.error;
}

TEST(HdiutilTool, CreateMakesAZeroFileOfTheSizeExclusively) {
  ScratchDir dir;
  fs::path image = dir / "volume.dmg";
  EXPECT_EQ(tool({"create", "-size", "4096", "-layout", "NONE", image.string()}).status, 0);
  EXPECT_EQ(fs::file_size(image), 4096u);
  std::ifstream in(image, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::string(4096, '\0'));

  // An existing file is left alone.
  std::ofstream(dir / "taken.dmg") << "keep";
  // The temporary stream above is closed at the end of its statement, so the four bytes of "keep"
  // are on disk before the tool runs. A size still at 4 shows the file was neither truncated nor
  // extended to 4096.
  EXPECT_EQ(tool({"create", "-size", "4096", (dir / "taken.dmg").string()}).status, 1);
  EXPECT_EQ(fs::file_size(dir / "taken.dmg"), 4u);

  // A symbolic link is not followed, dangling or not.
  fs::create_symlink(dir / "target.dmg", dir / "link.dmg");
  // The link dangles here, so following it would create target.dmg; its absence afterwards proves
  // that the link itself stopped the creation.
  EXPECT_EQ(tool({"create", "-size", "4096", (dir / "link.dmg").string()}).status, 1);
  EXPECT_FALSE(fs::exists(dir / "target.dmg"));
}

TEST(HdiutilTool, DetachRefusesAnythingButALoopDeviceName) {
  for (const char* name : {"sda", "vda", "/dev/loop0", "loop", "loop1x", "loop-control", "../loop0", "loop0/..",
                           "zram0", "loop99999999999999"}) {
    Outcome outcome = tool({"detach", name});
    EXPECT_EQ(outcome.status, 1) << name;
    // The name itself is refused; a failed detach would say something else.
    EXPECT_EQ(outcome.error, "zv-hdiutil: " + std::string(name) + ": not a loop device\n") << name;
  }
}

TEST(HdiutilTool, AttachOfAMissingImageFails) {
  ScratchDir dir;
  const std::string missing = (dir / "missing.dmg").string();
  Outcome outcome = tool({"attach", "-nomount", missing});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.error, "zv-hdiutil: " + missing + ": " + std::strerror(ENOENT) + "\n");
}

TEST(HdiutilTool, InfoListsEveryAttachedImageWithItsDevice) {
  if (!canAttach()) GTEST_SKIP() << "needs root and /dev/loop-control";
  ScratchDir dir;
  const fs::path image = dir / "listed.dmg";
  ASSERT_EQ(tool({"create", "-size", "4096", image.string()}).status, 0);
  Outcome attached = tool({"attach", "-nomount", image.string()});
  ASSERT_EQ(attached.status, 0) << attached.error;
  // The device name is the first line of the output. The guard is declared after the scratch
  // directory, so the device is detached before its image is deleted, also when an ASSERT below
  // returns early.
  Attached device(attached.output.substr(0, attached.output.find('\n')));
  ASSERT_EQ(device.device().rfind("/dev/loop", 0), 0u) << attached.output;

  Outcome outcome = tool({"info", "-plist"});
  ASSERT_EQ(outcome.status, 0);
  plist_t root = nullptr;
  plist_from_xml(outcome.output.data(), static_cast<uint32_t>(outcome.output.size()), &root);
  ASSERT_NE(root, nullptr);
  // Owns the whole tree, and frees it on early returns from the ASSERTs too. The nodes fetched
  // below are borrowed from it and must not be freed separately.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
  plist_t images = plist_dict_get_item(root, "images");
  ASSERT_NE(images, nullptr);
  ASSERT_EQ(plist_get_node_type(images), PLIST_ARRAY);
  // Other images may be attached on the same machine, so each entry is checked for its form, but
  // only the one with this test's device is counted and must appear exactly once.
  int ours = 0;
  for (uint32_t i = 0; i < plist_array_get_size(images); ++i) {
    plist_t entry = plist_array_get_item(images, i);
    plist_t path = plist_dict_get_item(entry, "image-path");
    ASSERT_EQ(plist_get_node_type(path), PLIST_STRING);
    plist_t entities = plist_dict_get_item(entry, "system-entities");
    ASSERT_EQ(plist_get_node_type(entities), PLIST_ARRAY);
    plist_t devEntry = plist_dict_get_item(plist_array_get_item(entities, 0), "dev-entry");
    ASSERT_EQ(plist_get_node_type(devEntry), PLIST_STRING);
    const std::string dev = plist_get_string_ptr(devEntry, nullptr);
    EXPECT_EQ(dev.rfind("/dev/loop", 0), 0u) << dev;
    if (dev == device.device()) {
      ++ours;
      EXPECT_EQ(std::string(plist_get_string_ptr(path, nullptr)), fs::canonical(image).string());
    }
  }
  EXPECT_EQ(ours, 1);
}

namespace {

// Whether `device` is still bound to `image` (a freed device may be taken by another test).
bool bound(const std::string& device, const fs::path& image) {
  // For "/dev/loop7" this reads /sys/block/loop7/loop/backing_file. When the device is not bound
  // the file can't be read, the text stays empty, and the comparison below yields false.
  std::string backing = contentsOf("/sys/block/" + device.substr(5) + "/loop/backing_file");
  if (!backing.empty() && backing.back() == '\n') backing.pop_back();
  // canonical() throws for a missing path, so the image must still exist whenever this is called.
  return backing == fs::canonical(image).string();
}

} // namespace

// A device a file system is mounted from (held exclusively) is refused and stays; one that
// another process merely has open is detached once that process closes it, and the tool
// says so.
TEST(HdiutilTool, DetachOfADeviceInUse) {
  if (!canAttach()) GTEST_SKIP() << "needs root and /dev/loop-control";
  ScratchDir dir;
  const fs::path image = dir / "busy.dmg";
  ASSERT_EQ(tool({"create", "-size", "4096", image.string()}).status, 0);
  Outcome attached = tool({"attach", "-nomount", image.string()});
  ASSERT_EQ(attached.status, 0) << attached.error;
  Attached device(attached.output.substr(0, attached.output.find('\n')));
  const std::string name = device.device().substr(5);

  {
    // On a Linux block device, O_EXCL without O_CREAT claims it exclusively, as a mount does, so
    // the busy case needs no real file system.
    const int held = ::open(device.device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    Outcome outcome = tool({"detach", name});
    ::close(held);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.error, "zv-hdiutil: " + name + ": device busy (mounted or held); unmount it first\n");
    // The holder has closed the device by now, so a binding that remains shows that the refused
    // detach did not leave a deferred one pending.
    EXPECT_TRUE(bound(device.device(), image));
  }

  const int open = ::open(device.device().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open, 0) << std::strerror(errno);
  Outcome outcome = tool({"detach", name});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.error, "zv-hdiutil: " + name + " is still open; it is detached once its last user closes it\n");
  EXPECT_TRUE(bound(device.device(), image));
  ::close(open);
  // The kernel may finish the detach shortly after the last close, so this polls up to 100 times
  // at 20 ms, about two seconds, and stops as soon as the binding is gone.
  for (int i = 0; i < 100 && bound(device.device(), image); ++i) ::usleep(20000);
  EXPECT_FALSE(bound(device.device(), image));
  // Released only once the binding is really gone; otherwise the guard still tries to detach the
  // device at scope end.
  if (!bound(device.device(), image)) device.release();
}
