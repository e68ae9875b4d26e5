// File systems as their authors write them from the README and the headers (under
// author/), mounted through the whole road and used the way people use a disk; and how
// they end when their user stops them.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace roadtest {
namespace {

namespace fs = std::filesystem;

const Example kAuthorPath{"authorPath", AUTHOR_PATH_FS, false};
const Example kAuthorLowLevel{"authorLowLevel", AUTHOR_LOWLEVEL_FS, false};
const Example kAuthorPassthrough{"authorPassthrough", AUTHOR_PASSTHROUGH_FS, true};

class AuthorWork : public RoadTest {
protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    user_ = std::make_unique<xpctest::TestAccount>(xpctest::TestAccount::Kind::user, "author");
    ASSERT_TRUE(user_->valid());
    ASSERT_EQ(::chmod(world_->root().c_str(), 0755), 0);
    home_ = world_->root() / "home";
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), user_->uid(), user_->gid()), 0);
  }

  // A directory of the user's.
  fs::path own(const std::string& name) {
    fs::path path = home_ / name;
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), user_->uid(), user_->gid()), 0);
    return path;
  }

  ExampleProcess::User user() const { return {user_->uid(), user_->gid()}; }

  std::unique_ptr<xpctest::TestAccount> user_;
  fs::path home_;
};

// What people do on a disk works the same on each author's volume, for the user who
// mounted it: copies that keep times, links and modes, archives, a repository, a database,
// an editor's save by rename, a build, extended attributes and locks.
TEST_F(AuthorWork, EverydayWorkOnEachAuthorsVolume) {
  for (const Example* example : {&kAuthorPath, &kAuthorLowLevel, &kAuthorPassthrough}) {
    SCOPED_TRACE(example->name);
    const fs::path m = own(std::string(example->name) + "-mnt");
    ExampleProcess& process = mount(*example, m, {.source = own(std::string(example->name) + "-source"), .user = user()});
    ASSERT_TRUE(process.running()) << process.errors();
    std::string output;
    EXPECT_EQ(runScriptAs(user_->name(), m, world_->root() / "work.sh", R"sh(
      export HOME="$PWD" GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@example.org GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@example.org
      mkdir -p src/sub
      printf 'one\n' > src/a
      printf 'two\n' > src/sub/b
      ln -s a src/link
      chmod 640 src/a
      touch -d '2001-02-03 04:05:06' src/a
      test "$(stat -c %a:%Y src/a)" = "640:$(date -d '2001-02-03 04:05:06' +%s)"
      cp -a src copy
      test "$(stat -c %a:%Y copy/a)" = "$(stat -c %a:%Y src/a)"
      test "$(readlink copy/link)" = a
      rsync -a src/ synced/
      test -z "$(rsync -ai src/ synced/)"
      tar -cf t.tar src
      mkdir untarred
      tar -xf t.tar -C untarred
      diff -r src untarred/src
      ln src/a hard
      test "$(stat -c %h src/a)" = 2
      printf 'appended\n' >> hard
      test "$(cat src/a)" = "$(printf 'one\nappended')"
      mkdir d1 d2
      echo moved > d1/f
      mv d1/f d2/f
      mv d2 d1/
      test "$(cat d1/d2/f)" = moved
      setfattr -n user.k -v value src/a
      test "$(getfattr --only-values -n user.k src/a)" = value
      setfattr -x user.k src/a
      ! getfattr -n user.k src/a 2>/dev/null
      flock -n src/a true
      flock src/a sleep 1 & sleep 0.3
      ! flock -n src/a true
      wait
      test "$(find src | wc -l)" = 5
      du -s src
      git init -q repo
      cp src/a src/sub/b repo/
      cd repo
      git add -A
      git commit -qm one
      test -z "$(git status --porcelain)"
      echo more >> a
      test "$(git status --porcelain)" = " M a"
      git commit -qam two
      git gc -q --prune=now
      git fsck --strict --no-progress
      cd ..
      sqlite3 db 'create table t(x); begin; insert into t values (1), (2); commit; pragma journal_mode=wal; insert into t values (3);'
      test "$(sqlite3 db 'select count(*) from t')" = 3
      printf 'first\n' > edited
      cp -p edited edited~
      printf 'first\nsecond\n' > .edited.new
      mv .edited.new edited
      test "$(cat edited)" = "$(printf 'first\nsecond')"
      printf 'all: out\nout: in\n\tcp in out\n' > Makefile
      echo in > in
      make -s
      test "$(make 2>&1)" = "make: Nothing to be done for 'all'."
      rm -rf src copy synced untarred repo d1
    )sh",
                    output),
              0)
        << output;
    unmountDirectly(m, process);
  }
}

// A low-level loop stopped by SIGHUP, SIGINT or SIGTERM returns that signal's number every
// time, for root's volume (unmounted by the file system) and a user's (unmounted by the
// services): the signal is recorded before the unmount whose end may end the loop first.
TEST_F(AuthorWork, ALowLevelLoopStoppedByASignalReturnsItsNumber) {
  for (bool asUser : {false, true}) {
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(asUser ? "user " : "root ") + ::strsignal(signal));
      const fs::path m = asUser ? own("signalled") : world_->root() / "signalled";
      fs::create_directories(m);
      ExampleProcess& process =
          mount(kAuthorLowLevel, m, {.user = asUser ? std::optional(user()) : std::nullopt});
      ASSERT_TRUE(process.running()) << process.errors();
      process.signal(signal);
      std::optional<int> status = process.wait(kEndBound);
      ASSERT_TRUE(status) << "the file system did not end";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == signal) << *status << ": " << process.errors();
      expectNothingLeft();
    }
  }
}

} // namespace
} // namespace roadtest
