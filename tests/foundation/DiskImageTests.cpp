/*
 * Tests DiskImage by pointing its create, attach, detach and url calls at a generated shell
 * script. FakeTool writes that script into a temporary directory; each run records its command
 * line there for the test to read back, while the script's output and exit status decide the
 * result or error. The helpers run and failureCase turn the coroutine calls into plain values or
 * error kinds, and report builds the plist that url searches. When ZV_HDIUTIL_TOOL is defined, one
 * more test goes through a real loop device.
 */
#include "ZVFoundation/DiskImage.h"

#include "concurrency/BlockOn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

using namespace ZVFoundation;
using concurrency::Task;
namespace fs = std::filesystem;

namespace {

// A temporary directory with a fake tool that records its arguments, one per line.
class FakeTool {
public:
  FakeTool() {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable array rather
    // than a string literal.
    char pattern[] = "/tmp/zvfoundation-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~FakeTool() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // `body` is shell code run after the arguments were recorded.
  fs::path write(const std::string& body) {
    // The name is fixed, so a second write replaces the earlier script, and paths returned before
    // then run the new one too.
    fs::path tool = dir_ / "hdiutil";
    std::ofstream out(tool);
    // The shell's printf repeats its format for each argument, which puts one on each line, and
    // the quoted "$@" keeps arguments with spaces whole. The redirection truncates, so args
    // describes the latest run only.
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n" << body << "\n";
    // Closed before the script is used: buffered text has to reach the file, and Linux refuses to
    // execute a file that is still open for writing.
    out.close();
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
  }
  // Gives an empty list if no script has run yet. An argument containing a newline would come back
  // as two lines.
  std::vector<std::string> arguments() const {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  const fs::path& dir() const { return dir_; }

private:
  fs::path dir_;
};

// Runs the task that make returns to its end and passes on its value or exception. The result type
// is taken from decltype(make()), which does not call make; the one real call happens inside the
// coroutine.
template <class Make>
auto run(Make make) {
  return concurrency::blockOn([&]() -> Task<typename decltype(make())::value_type> {
    auto task = make();
    co_return co_await std::move(task);
  });
}

// Returns the kind of the DiskImage::Error that make's task throws; other exception types pass
// through to the test. If nothing is thrown, the test is already marked as failed and the value
// returned last only satisfies the signature.
DiskImage::Error::Case failureCase(auto make) {
  try {
    run(make);
  } catch (const DiskImage::Error& error) {
    return error.kind();
  }
  ADD_FAILURE() << "expected DiskImage::Error";
  return DiskImage::Error::Case::attachDeviceLookupFailed;
}

// Builds a plist with one dict for each image, holding its path and the dev-entry of each device.
// The unrelated key in front makes the reader skip something it does not need. Text goes in
// unescaped, so paths must not contain characters such as & or <.
std::string report(const std::vector<std::pair<std::string, std::vector<std::string>>>& images) {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>other</key><true/>"
      << "<key>images</key><array>";
  for (const auto& [path, devices] : images) {
    xml << "<dict><key>image-path</key><string>" << path << "</string><key>system-entities</key><array>";
    for (const auto& device : devices) xml << "<dict><key>dev-entry</key><string>" << device << "</string></dict>";
    xml << "</array></dict>";
  }
  xml << "</array></dict></plist>";
  return xml.str();
}

} // namespace

TEST(DiskImage, CreateRunsTheToolWithExactArgumentsAndPathAsGiven) {
  FakeTool fake;
  fs::path tool = fake.write("echo created; exit 0");
  // A percent sign stays: decoding it again would name a different file.
  run([&] { return DiskImage::create("/tmp/images/vol%2541.dmg", 4096, tool); });
  // %25 is the escape for a percent sign, so a decoded name would arrive here as vol%41.dmg.
  EXPECT_EQ(fake.arguments(),
            (std::vector<std::string>{"create", "-size", "4096", "-layout", "NONE", "/tmp/images/vol%2541.dmg"}));
}

TEST(DiskImage, NonzeroStatusBecomesTheMatchingError) {
  FakeTool fake;
  fs::path tool = fake.write("exit 2");
  EXPECT_EQ(failureCase([&] { return DiskImage::create("/tmp/x.dmg", 4096, tool); }), DiskImage::Error::Case::createFailed);
  EXPECT_EQ(failureCase([&] { return DiskImage::attach("/tmp/x.dmg", tool); }), DiskImage::Error::Case::attachFailed);
  try {
    run([&] { return DiskImage::detach("loop3", tool); });
    ADD_FAILURE() << "detach with status 2 did not throw";
  } catch (const DiskImage::Error& error) {
    EXPECT_EQ(error.kind(), DiskImage::Error::Case::detachFailed);
    EXPECT_EQ(error.status(), 2);
  }
  EXPECT_EQ(fake.arguments(), (std::vector<std::string>{"detach", "loop3"}));
  // A tool killed by a signal is a failure too.
  fs::path killed = fake.write("kill -KILL $$");
  // In the script $$ is the shell's own process id, so the tool dies by SIGKILL without ever
  // giving an exit status.
  EXPECT_EQ(failureCase([&] { return DiskImage::create("/tmp/x.dmg", 4096, killed); }), DiskImage::Error::Case::createFailed);
}

TEST(DiskImage, AttachReturnsTheTrimmedDevicePath) {
  FakeTool fake;
  // The path is surrounded by two leading spaces and a trailing space, tab and two newlines, all
  // of which have to go.
  fs::path tool = fake.write("printf '  /dev/loop9 \\t\\n\\n'");
  EXPECT_EQ(run([&] { return DiskImage::attach("/tmp/x.dmg", tool); }), fs::path("/dev/loop9"));
  EXPECT_EQ(fake.arguments(), (std::vector<std::string>{"attach", "-nomount", "/tmp/x.dmg"}));

  // Success without output leaves no device path to return, and this has an error kind of its own,
  // distinct from attachFailed.
  fs::path silent = fake.write("exit 0");
  EXPECT_EQ(failureCase([&] { return DiskImage::attach("/tmp/x.dmg", silent); }),
            DiskImage::Error::Case::attachDeviceLookupFailed);
}

TEST(DiskImage, UrlForFindsTheImageOfAnExactDevEntry) {
  FakeTool fake;
  // The temporary stream is closed at the end of this statement, so the report is complete before
  // the script prints it.
  std::ofstream(fake.dir() / "report.plist")
      << report({{"/images/a.dmg", {"/dev/loop4", "/dev/loop4p1"}}, {"/images/b.dmg", {"/dev/loop5"}}});
  fs::path tool = fake.write("cat '" + (fake.dir() / "report.plist").string() + "'");
  struct Case {
    std::string bsdName;
    std::optional<fs::path> expected;
  };
  // The whole entry has to match: "loop" is only a prefix and LOOP5 differs in case, so both find
  // nothing. A partition such as loop4p1 leads to the same image as loop4.
  for (const auto& c : {Case{"loop4", "/images/a.dmg"}, Case{"loop4p1", "/images/a.dmg"}, Case{"loop5", "/images/b.dmg"},
                        Case{"loop6", std::nullopt}, Case{"LOOP5", std::nullopt}, Case{"loop", std::nullopt}}) {
    EXPECT_EQ(run([&] { return DiskImage::url(c.bsdName, tool); }), c.expected) << c.bsdName;
  }
  // The device name is not among the arguments; url asks for the full report and searches it
  // itself.
  EXPECT_EQ(fake.arguments(), (std::vector<std::string>{"info", "-plist"}));
}

TEST(DiskImage, UrlForReturnsNothingWhenTheToolFailsOrSaysNothing) {
  FakeTool fake;
  // The first body prints an unfinished plist and also fails. Getting no value instead of a
  // ReportError shows that the failed status outweighs the output.
  for (const char* body : {"echo '<plist>' ; exit 1", "exit 0"}) {
    fs::path tool = fake.write(body);
    EXPECT_EQ(run([&] { return DiskImage::url("loop4", tool); }), std::nullopt) << body;
  }
}

TEST(DiskImage, UrlForRejectsAMalformedReport) {
  FakeTool fake;
  // The bodies are text that is no plist, an image without system-entities, and an images value
  // that is a string instead of an array. Throwing keeps a broken report apart from a device that
  // is merely unknown.
  for (const char* body : {"echo 'not a plist'",
                           "echo '<plist version=\"1.0\"><dict><key>images</key><array><dict>"
                           "<key>image-path</key><string>/a</string></dict></array></dict></plist>'",
                           "echo '<plist version=\"1.0\"><dict><key>images</key><string>x</string></dict></plist>'"}) {
    fs::path tool = fake.write(body);
    EXPECT_THROW(run([&] { return DiskImage::url("loop4", tool); }), DiskImage::ReportError) << body;
  }
}

TEST(DiskImage, MissingToolThrowsTheLaunchError) {
  // A tool that runs and fails gives url no value, but one that cannot be started at all throws.
  EXPECT_THROW(run([&] { return DiskImage::url("loop4", "/nonexistent/hdiutil"); }), std::system_error);
  EXPECT_THROW(run([&] { return DiskImage::attach("/tmp/x.dmg", "/nonexistent/hdiutil"); }), std::system_error);
}

#ifdef ZV_HDIUTIL_TOOL
TEST(DiskImage, LoopDeviceRoundTripWithTheRealTool) {
  if (::geteuid() != 0 || ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "needs root and /dev/loop-control";
  FakeTool scratch; // only for its temporary directory
  fs::path tool = ZV_HDIUTIL_TOOL;
  // Made canonical because it is compared below with the path that url returns, and a symbolic
  // link on the way could make the two differ.
  fs::path image = fs::canonical(scratch.dir()) / "volume.dmg";
  run([&] { return DiskImage::create(image, 4096, tool); });
  EXPECT_EQ(fs::file_size(image), 4096u);
  fs::path device = run([&] { return DiskImage::attach(image, tool); });
  // url and detach take the bare name, such as loop3 for /dev/loop3.
  std::string bsdName = device.filename().string();
  ASSERT_EQ(device.parent_path(), fs::path("/dev"));

  const char bytes[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  {
    int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes, sizeof bytes, 0), 16);
    // Pushes the bytes out of the device's cache into the image file, which is read below through
    // a different path.
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  {
    char back[16] = {};
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, back, sizeof back, 0), 16);
    ::close(fd);
    // The length is given because the buffer has no terminating zero.
    EXPECT_EQ(std::string(back, 16), std::string(bytes, 16));
  }
  EXPECT_EQ(run([&] { return DiskImage::url(bsdName, tool); }), image);
  run([&] { return DiskImage::detach(bsdName, tool); });
  // A test running beside this one may attach the freed device at once.
  EXPECT_NE(run([&] { return DiskImage::url(bsdName, tool); }), std::optional<fs::path>(image));
}
#endif
