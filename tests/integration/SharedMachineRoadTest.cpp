// A machine shared with other users, as root with users of their own: one user's volume
// is theirs alone unless they mount it for everyone, as a FUSE mount of theirs would be.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;

// 0 when `user` can stat and list the mount and read `file` in it, else the first errno.
int reachAs(std::optional<ExampleProcess::User> user, const fs::path& mountPoint, const std::string& file) {
  auto reach = [&]() -> int {
    struct stat info {};
    if (::stat(mountPoint.c_str(), &info) != 0) return errno;
    DIR* directory = ::opendir(mountPoint.c_str());
    if (!directory) return errno;
    ::closedir(directory);
    int fd = ::open((mountPoint / file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char byte;
    int error = ::read(fd, &byte, 1) == 1 ? 0 : (errno ? errno : EIO);
    ::close(fd);
    return error;
  };
  if (!user) return reach();
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) ::_exit(255);
    ::_exit(reach());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class SharedMachineRoad : public RoadTest {
protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(owner_.valid() && stranger_.valid()) << "cannot create the users";
  }
  ExampleProcess::User owner() const { return {owner_.uid(), owner_.gid()}; }
  ExampleProcess::User stranger() const { return {stranger_.uid(), stranger_.gid()}; }

  xpctest::TestAccount owner_{xpctest::TestAccount::Kind::user, "owner"};
  xpctest::TestAccount stranger_{xpctest::TestAccount::Kind::user, "other"};
};

// Without allow_other the volume answers its owner alone (root included among the
// others); with it, everyone the files' modes let in.
TEST_F(SharedMachineRoad, AVolumeIsItsOwnersUnlessMountedForOthers) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    int others; // what a stranger and root get
  };
  const std::vector<Row> rows{
      {"Private", {}, EACCES},
      {"ForAll", {"allow_other"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path m = world_->volumes() / row.name;
    ExampleProcess& hello = mount(kHello, m, {.user = owner(), .options = row.options});
    ASSERT_TRUE(hello.running());
    EXPECT_EQ(reachAs(owner(), m, "hello"), 0);
    EXPECT_EQ(reachAs(stranger(), m, "hello"), row.others);
    EXPECT_EQ(reachAs(std::nullopt, m, "hello"), row.others);
    // As root: the library of a user reaches the real services, not this world's.
    unmountDirectly(m, hello);
  }
}

} // namespace
} // namespace roadtest
