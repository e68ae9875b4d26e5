// How many requests a file system receives for each everyday operation through the whole
// road, as root: passthrough_ll runs with -o debug, which logs every request it gets, and
// each operation's share of that log is counted by opcode. The bounds are what a correct
// answer needs; the road used to send several times as many.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using Counts = std::map<std::string, int>;

int total(const Counts& counts) {
  int sum = 0;
  for (const auto& [opcode, count] : counts) sum += count;
  return sum;
}

std::string describe(const Counts& counts) {
  std::string text;
  for (const auto& [opcode, count] : counts) text += opcode + " " + std::to_string(count) + ", ";
  return text.empty() ? "nothing" : text.substr(0, text.size() - 2);
}

int count(const Counts& counts, const std::string& opcode) {
  auto found = counts.find(opcode);
  return found == counts.end() ? 0 : found->second;
}

// Runs a program with its output discarded; its exit status, or -1.
int run(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How long the log must stay quiet before an operation's requests are counted.
constexpr auto settle = std::chrono::milliseconds(300);

class RequestCountRoad : public RoadTest {
protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped()) return;
    mountPoint_ = world_->volumes() / "Counted";
  }

  ExampleProcess& mountCounted() { return mount(kPassthroughLowLevel, mountPoint_, {.options = {"debug"}}); }

  // The requests the file system logged while `work` ran, once its log has been quiet for
  // a moment (a FORGET may follow the call that caused it). The kernel's GETATTR of the
  // root, which it asks again whenever a second has passed, belongs to no operation.
  Counts countDuring(ExampleProcess& process, const std::function<void()>& work) {
    std::size_t before = process.errors().size();
    work();
    std::string log = process.errors();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::this_thread::sleep_for(settle);
      std::string now = process.errors();
      if (now.size() == log.size() || std::chrono::steady_clock::now() > deadline) break;
      log = std::move(now);
    }
    Counts counts;
    static const std::regex request(R"(unique: \d+, opcode: ([A-Z_0-9]+) \(\d+\), nodeid: (\d+))");
    std::string tail = log.substr(std::min(before, log.size()));
    for (std::sregex_iterator it(tail.begin(), tail.end(), request), end; it != end; ++it) {
      if ((*it)[1].str() == "GETATTR" && (*it)[2].str() == "1") continue;
      ++counts[(*it)[1].str()];
    }
    return counts;
  }

  fs::path mountPoint_;
};

struct Operation {
  const char* what;
  std::function<void(const fs::path& source)> prepare; // in the backing directory
  std::function<void(const fs::path& mount)> work;
  int most;                         // requests in all
  std::map<std::string, int> each;  // at most, by opcode (0: none)
};

// Each everyday operation on names the kernel has not seen, and what it may cost. A table
// entry's bound is what the answer needs: the kernel's own requests (a lookup per name it
// walks, the listing, the open, the data), nothing the host or the module asks again.
TEST_F(RequestCountRoad, EverydayOperationsSendOnlyWhatTheyNeed) {
  constexpr int files = 20;
  const std::string block(4096, 'x');
  const Operation operations[] = {
      {"stat of a name", [&](const fs::path& s) { ASSERT_EQ(writeFile(s / "stat-me", "x"), 0); },
       [](const fs::path& m) {
         struct stat st{};
         ASSERT_EQ(::stat((m / "stat-me").c_str(), &st), 0);
       },
       1, {{"LOOKUP", 1}}},
      // The module's LOOKUP of each entry answers the host's too; ls asks each entry's
      // SELinux label (GETXATTR), and the ACL attributes the kernel host refuses itself.
      {"ls -l of 20 files, then stat of one",
       [&](const fs::path& s) {
         fs::create_directory(s / "listed");
         for (int i = 0; i < files; ++i) ASSERT_EQ(writeFile(s / "listed" / ("f" + std::to_string(i)), "x"), 0);
       },
       [](const fs::path& m) {
         ASSERT_EQ(run({"/bin/ls", "-l", (m / "listed").string()}), 0);
         // What the listing told holds: the stat sends nothing.
         struct stat st{};
         ASSERT_EQ(::stat((m / "listed" / "f7").c_str(), &st), 0);
       },
       3 * files + 6, {{"LOOKUP", files + 1}, {"FORGET", 0}, {"GETATTR", 0}, {"READDIR", 2}}},
      // The kernel's negative lookup, the creation, the write, its flush and release: no
      // attribute change or read of what CREATE told, no capability of a file just made.
      {"create of a 4 KiB file", [](const fs::path&) {},
       [&](const fs::path& m) { ASSERT_EQ(writeFile(m / "made", block, O_WRONLY | O_CREAT | O_EXCL), 0); },
       5, {{"SETATTR", 0}, {"GETATTR", 0}, {"OPEN", 0}, {"GETXATTR", 0}}},
      {"mkdir", [](const fs::path&) {}, [](const fs::path& m) { ASSERT_EQ(::mkdir((m / "dir").c_str(), 0755), 0); },
       2, {{"SETATTR", 0}, {"GETATTR", 0}}},
      {"open, read and close", [&](const fs::path& s) { ASSERT_EQ(writeFile(s / "read-me", block), 0); },
       [](const fs::path& m) { EXPECT_EQ(readFile(m / "read-me").size(), 4096u); }, 4, {{"LOOKUP", 1}}},
      // The kernel's lookup finds the node the unlink needs; its FORGET follows.
      {"rm", [&](const fs::path& s) { ASSERT_EQ(writeFile(s / "rm-me", "x"), 0); },
       [](const fs::path& m) { ASSERT_EQ(::unlink((m / "rm-me").c_str()), 0); }, 3, {{"LOOKUP", 1}}},
      // Two lookups of the kernel, and one of the host that learns nothing is at the new name.
      {"mv", [&](const fs::path& s) { ASSERT_EQ(writeFile(s / "mv-me", "x"), 0); },
       [](const fs::path& m) { ASSERT_EQ(::rename((m / "mv-me").c_str(), (m / "moved").c_str()), 0); }, 4,
       {{"LOOKUP", 3}}},
  };
  for (const auto& operation : operations) operation.prepare(source_);
  ExampleProcess& fs = mountCounted();
  ASSERT_TRUE(fs.running());
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.what);
    // The file system's entries hold for a second: an operation that took longer on a
    // loaded machine rightly asks again, and says nothing about the road.
    auto started = std::chrono::steady_clock::now();
    Counts counts = countDuring(fs, [&] { operation.work(mountPoint_); });
    if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(700) + settle) {
      std::cout << operation.what << " took too long to be counted (" << describe(counts) << ")\n";
      continue;
    }
    EXPECT_LE(total(counts), operation.most) << describe(counts);
    for (const auto& [opcode, most] : operation.each) EXPECT_LE(count(counts, opcode), most) << describe(counts);
  }
  unmount(fs);
}

} // namespace
} // namespace roadtest
