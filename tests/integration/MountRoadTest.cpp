// The road of a mount end to end, as root: file systems of examples/ mount through the
// bundle's mount program, zvdaemon, zvfskitd, the module and the broker; file operations
// travel kernel -> module -> socket -> library -> file system; unmounting leaves nothing.
#include "RoadTest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
  return hex;
}

// Pseudo-random content that no run of zeros or repetition could pass by luck.
void writeRandomFile(const fs::path& path, std::size_t size) {
  std::mt19937_64 generator(0x6f7276656c);
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> chunk((1 << 20) / sizeof(std::uint64_t));
  for (std::size_t written = 0; written < size; written += 1 << 20) {
    for (auto& word : chunk) word = generator();
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
  }
}

using MountRoad = RoadTest;

TEST_F(MountRoad, HelloIsListedAndReadUnderTheVolumesDirectory) {
  const fs::path mountPoint = world_->volumes() / "Hello";
  ExampleProcess& hello = mount(kHello, mountPoint);
  ASSERT_TRUE(hello.running());
  EXPECT_EQ(list(mountPoint), (std::set<std::string>{"hello"}));
  EXPECT_EQ(readFile(mountPoint / "hello"), "Hello, world!\n");
  EXPECT_EQ(::open((mountPoint / "new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), -1);
  unmount(hello);
}

TEST_F(MountRoad, MemfsKeepsWhatIsWrittenWhileMounted) {
  const fs::path m = world_->volumes() / "Memory";
  ExampleProcess& memfs = mount(kMemfs, m);
  ASSERT_TRUE(memfs.running());
  fs::create_directory(m / "dir");
  ASSERT_EQ(writeFile(m / "dir" / "note", "kept in memory"), 0);
  fs::rename(m / "dir" / "note", m / "note");
  EXPECT_EQ(list(m), (std::set<std::string>{"dir", "note"}));
  EXPECT_EQ(readFile(m / "note"), "kept in memory");
  ASSERT_EQ(::setxattr((m / "note").c_str(), "user.road", "v", 1, 0), 0) << std::strerror(errno);
  char value[4] = {};
  EXPECT_EQ(::getxattr((m / "note").c_str(), "user.road", value, sizeof value), 1);
  fs::remove(m / "note");
  EXPECT_EQ(list(m), (std::set<std::string>{"dir"}));
  unmount(memfs);
}

// The mount program acts for whoever runs the file system: the mount point is made for them
// and zvfskitd mounts for them. (Their own unmount asks zvfskitd on the real service
// directory, which a private world cannot stand in for: root unmounts here.)
TEST_F(MountRoad, AUserWhoIsNotRootMounts) {
  xpctest::TestAccount user(xpctest::TestAccount::Kind::user, "roaduser");
  ASSERT_TRUE(user.valid());
  const fs::path mountPoint = world_->volumes() / "Mine";
  ExampleProcess& hello =
      mount(kHello, mountPoint, {.user = ExampleProcess::User{user.uid(), user.gid()}, .options = {"allow_other"}});
  ASSERT_TRUE(hello.running());
  EXPECT_EQ(readFile(mountPoint / "hello"), "Hello, world!\n"); // root reads: mounted for everyone

  unmountDirectly(mountPoint, hello);
  // The mount point was made for this mount and goes with its volume.
  EXPECT_TRUE(eventually([&] { return !fs::exists(mountPoint); }, kEndBound));
}

class MirrorThroughTheRoad : public RoadTest, public testing::WithParamInterface<Example> {};

TEST_P(MirrorThroughTheRoad, FileOperationsReachTheFileSystem) {
  const fs::path m = world_->volumes() / GetParam().name;
  ExampleProcess& process = mount(GetParam(), m);
  ASSERT_TRUE(process.running());

  ASSERT_EQ(writeFile(m / "a.txt", "alpha beta"), 0);
  EXPECT_EQ(readFile(m / "a.txt"), "alpha beta");
  EXPECT_EQ(readFile(source_ / "a.txt"), "alpha beta") << "written through to the file system";

  fs::rename(m / "a.txt", m / "b.txt");
  fs::create_directory(m / "sub");
  fs::rename(m / "b.txt", m / "sub" / "c.txt");
  EXPECT_EQ(list(m), (std::set<std::string>{"sub"}));
  EXPECT_EQ(readFile(m / "sub" / "c.txt"), "alpha beta");

  fs::create_hard_link(m / "sub" / "c.txt", m / "hard");
  EXPECT_EQ(fs::hard_link_count(m / "hard"), 2u);
  fs::create_symlink("sub/c.txt", m / "soft");
  EXPECT_EQ(fs::read_symlink(m / "soft"), "sub/c.txt");
  EXPECT_EQ(readFile(m / "soft"), "alpha beta");

  ASSERT_EQ(::chmod((m / "hard").c_str(), 0600), 0);
  struct stat info {};
  ASSERT_EQ(::stat((m / "sub" / "c.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  ASSERT_EQ(::truncate((m / "hard").c_str(), 5), 0);
  EXPECT_EQ(readFile(m / "sub" / "c.txt"), "alpha");

  const std::string file = (m / "sub" / "c.txt").string();
  ASSERT_EQ(::setxattr(file.c_str(), "user.road", "value", 5, XATTR_CREATE), 0) << std::strerror(errno);
  EXPECT_EQ(::setxattr(file.c_str(), "user.road", "again", 5, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  char value[16] = {};
  ASSERT_EQ(::getxattr(file.c_str(), "user.road", value, sizeof value), 5);
  EXPECT_EQ(std::string(value, 5), "value");
  char names[256] = {};
  ssize_t length = ::listxattr(file.c_str(), names, sizeof names);
  ASSERT_GT(length, 0);
  EXPECT_NE(std::string(names, static_cast<std::size_t>(length)).find("user.road"), std::string::npos);
  ASSERT_EQ(::removexattr(file.c_str(), "user.road"), 0);
  EXPECT_EQ(::getxattr(file.c_str(), "user.road", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);

  const fs::path original = world_->root() / "large";
  writeRandomFile(original, 100u << 20);
  fs::copy_file(original, m / "large");
  EXPECT_EQ(fs::file_size(m / "large"), 100u << 20);
  EXPECT_EQ(sha256(m / "large"), sha256(original));

  fs::remove(m / "soft");
  fs::remove(m / "hard");
  fs::remove(m / "large");
  fs::remove_all(m / "sub");
  EXPECT_TRUE(list(m).empty());
  EXPECT_TRUE(list(source_).empty());

  unmount(process);
}

INSTANTIATE_TEST_SUITE_P(Examples, MirrorThroughTheRoad, testing::Values(kPassthrough, kPassthroughLowLevel),
                         [](const testing::TestParamInfo<Example>& info) { return info.param.name; });

// A reader of a volume whose file system died gets an error, not a hang, and the dead
// volume goes with its unmount.
TEST_F(MountRoad, KillingTheFileSystemMidReadFailsTheReader) {
  writeRandomFile(source_ / "large", 32u << 20);
  const fs::path m = world_->volumes() / "Dying";
  ExampleProcess& process = mount(kPassthrough, m);
  ASSERT_TRUE(process.running());

  // The reader is a process of its own, so that a hang fails the test instead of blocking it.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t reader = ::fork();
  if (reader == 0) {
    int fd = ::open((m / "large").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    std::vector<char> chunk(1 << 20);
    bool told = false;
    for (;;) {
      ssize_t count = ::read(fd, chunk.data(), chunk.size());
      if (count < 0) ::_exit(0);
      if (count == 0) ::lseek(fd, 0, SEEK_SET);
      if (!told) told = ::write(ready[1], "r", 1) == 1;
    }
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the reader could not start reading";
  ::close(ready[0]);
  process.signal(SIGKILL);

  int status = 0;
  bool ended = eventually([&] { return ::waitpid(reader, &status, WNOHANG) == reader; }, 30s);
  if (!ended) {
    ::kill(reader, SIGKILL);
    ::waitpid(reader, &status, 0);
  }
  EXPECT_TRUE(ended) << "the reader hangs on a volume whose file system is gone";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(::umount2(m.c_str(), 0), 0) << std::strerror(errno);
  expectNothingLeft();
}

// A mount program that dies before the volume has its channel fails the module's load
// within its bounds (the broker's 10 s for the advertisement, then 30 s for "volume/mount";
// the module has no option to shorten them), and the device is given back.
TEST_F(MountRoad, KillingTheMountProgramBeforeTheVolumeHasItsChannelFailsTheLoad) {
  const fs::path m = world_->volumes() / "Orphan";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
  ::setenv("_FUSE_COMMFD", std::to_string(pair[1]).c_str(), 1);
  auto started = std::chrono::steady_clock::now();
  auto program = std::make_unique<launchtest::LaunchdProcess>(
      std::vector<std::string>{world_->mountProgram().string(), "mount", m.string()});
  ::unsetenv("_FUSE_COMMFD");
  ::close(pair[1]);

  // Logged once the FSKit daemon was asked, before the broker and the volume.
  ASSERT_NE(program->waitFor("Mount /dev/loop", 30s), "");
  for (pid_t pid : mountPrograms()) ::kill(pid, SIGKILL);
  program.reset();

  // The library's end sees the program go without a channel.
  char byte;
  EXPECT_EQ(::recv(pair[0], &byte, 1, 0), 0);
  ::close(pair[0]);
  expectNothingLeft(90s);
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::cout << "the failed load was cleaned up after " << took.count() << " s\n";
}

TEST_F(MountRoad, AKilledDaemonIsStartedAgainForTheNextMount) {
  ExampleProcess& first = mount(kHello, world_->volumes() / "One");
  ASSERT_TRUE(first.running());
  unmount(first);
  std::string started = world_->launchd().waitFor("Started job zvdaemon", 10s);
  pid_t daemon = launchtest::pidIn(started);
  ASSERT_GT(daemon, 0) << started;
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_NE(world_->launchd().waitFor("was killed by signal 9", 30s), "");

  ExampleProcess& second = mount(kHello, world_->volumes() / "Two");
  ASSERT_TRUE(second.running());
  EXPECT_EQ(readFile(world_->volumes() / "Two" / "hello"), "Hello, world!\n");
  std::string again = world_->launchd().waitFor("Started job zvdaemon", 10s);
  EXPECT_NE(launchtest::pidIn(again), daemon) << again;
  EXPECT_GT(launchtest::pidIn(again), 0) << again;
  unmount(second);
}

} // namespace
} // namespace roadtest
