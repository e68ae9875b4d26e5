/*
 * Checks the logger at both ends of its path: the records a capturing sink receives inside the
 * process, and the lines that reach standard error, which a fixture redirects into a file and
 * reads back. Sink, minimum level and size limit belong to the whole process, so captures are
 * scoped and the fixture's teardown sets level and limit again. The remaining tests cover parallel
 * writers, logging while the process exits, and what a fatal error prints.
 */
#include "log/CapturingLogSink.h"
#include "log/FatalError.h"
#include "log/Logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using oslog::Level;

TEST(Logger, CaptureKeepsSubsystemCategoryLevelAndRenderedText) {
  oslog::ScopedLogCapture capture;
  oslog::Logger channel(std::string(oslog::kSubsystem), "channel");
  oslog::Logger xpc(std::string(oslog::kSubsystem), "xpc");

  channel.info("socket closed");
  xpc.error("Failed to close channel: {}", "Error(closed)");
  xpc.notice("Unknown XPC error condition");
  channel.debug("{} bytes", 16);

  // Records keep the order of the calls across both loggers, so index 1 is the error although the
  // other logger wrote before it.
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].subsystem, "io.zelvoxa.variant.orvelfs");
  EXPECT_EQ(records[1].category, "xpc");
  EXPECT_EQ(records[1].level, Level::error);
  EXPECT_EQ(records[1].message, "Failed to close channel: Error(closed)");
  // The debug record counts too, even though the minimum level normally stands at info: 16 put
  // into "{} bytes" gives "16 bytes".
  EXPECT_EQ(capture.messages("channel"), (std::vector<std::string>{"socket closed", "16 bytes"}));
  EXPECT_TRUE(capture.contains("xpc", Level::notice, "Unknown XPC error condition"));
  // The level has to match exactly; the same text at another level is not a hit.
  EXPECT_FALSE(capture.contains("xpc", Level::info, "Unknown XPC error condition"));
}

TEST(Logger, NestedCapturesRestoreTheOuterSink) {
  oslog::ScopedLogCapture outer;
  oslog::Logger log("s", "c");
  {
    oslog::ScopedLogCapture inner;
    log.info("inner");
    EXPECT_EQ(inner.messages("c"), std::vector<std::string>{"inner"});
  }
  log.info("outer");
  // Comparing the whole list also proves that "inner" did not reach the outer capture while the
  // nested one was in place.
  EXPECT_EQ(outer.messages("c"), std::vector<std::string>{"outer"});
}

TEST(Logger, StandardErrorLineNamesSubsystemCategoryAndLevel) {
  oslog::Logger log(std::string(oslog::kSubsystem), "daemon");
  testing::internal::CaptureStderr();
  log.error("Failed to {}", "attach");
  const std::string text = testing::internal::GetCapturedStderr();
  // A search, not a comparison, leaves room for whatever comes before the bracket, while the
  // newline in the pattern pins the end of the record.
  EXPECT_NE(text.find("[io.zelvoxa.variant.orvelfs:daemon] error: Failed to attach\n"), std::string::npos) << text;
}

// Standard error sent to a file of a fresh directory for the life of the fixture.
class StandardErrorFile : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvelfs-log-XXXXXX").string();
    directory_ = ::mkdtemp(pattern.data());
    path_ = directory_ / "service.log";
    // O_APPEND puts each write at the current end of the file, wherever that is. The mode matters
    // as well: the test of the size bound expects 0640 again on the copy moved aside.
    int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    ASSERT_GE(file, 0);
    // Duplicated before dup2 replaces descriptor 2, because this is the only way back to the
    // original standard error.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Both settings outlive the fixture; a limit of 4096 or a level of error left in force would
    // change what later tests write.
    oslog::setMinimumLevel(Level::info);
    oslog::setStandardErrorLimit(0);
    std::filesystem::remove_all(directory_);
  }
  // Opens the file afresh on each call and so sees what was written up to now. A file that does
  // not exist reads as an empty string.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path directory_, path_;
  int saved_ = -1;
};

TEST_F(StandardErrorFile, DebugRecordsAreWrittenOnlyWhenAskedFor) {
  oslog::Logger log(std::string(oslog::kSubsystem), "fsmodule");
  // A precondition: with a lower level left behind by another test, the first check below would
  // fail for the wrong reason.
  ASSERT_EQ(oslog::minimumLevel(), Level::info);
  log.debug("open name=\"{}\"", "secret-plan.txt");
  log.info("Mounted");
  EXPECT_EQ(read(path_).find("secret-plan.txt"), std::string::npos);
  EXPECT_NE(read(path_).find("info: Mounted"), std::string::npos);

  oslog::setMinimumLevel(Level::debug);
  log.debug("open name=\"{}\"", "secret-plan.txt");
  EXPECT_NE(read(path_).find("debug: open name=\"secret-plan.txt\""), std::string::npos);

  // The file still holds the lines from before, so this step uses words that have not been logged
  // yet.
  oslog::setMinimumLevel(Level::error);
  log.info("Unmounted");
  log.error("Failed");
  EXPECT_EQ(read(path_).find("Unmounted"), std::string::npos);
  EXPECT_NE(read(path_).find("error: Failed"), std::string::npos);
}

// A name a user chose cannot forge a line (or send a terminal escape) into a shared log.
TEST_F(StandardErrorFile, ControlCharactersInAMessageStayOnItsLine) {
  oslog::Logger log(std::string(oslog::kSubsystem), "fskitd");
  log.error("Mount point {} is not owned by user 1000",
            "/tmp/x\n2026-01-01 00:00:00.000 [1] [io.zelvoxa.variant.orvelfs:fskitd] info: forged\r\x1b[2J\x7f\tend");
  const std::string text = read(path_);
  // The one newline allowed is the record's own end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("/tmp/x\\x0a2026-01-01"), std::string::npos) << text;
  // Control bytes turn into a backslash, an x and two hex digits, so a carriage return reads \x0d.
  // The tab is the exception and passes through unchanged.
  EXPECT_NE(text.find("forged\\x0d\\x1b[2J\\x7f\tend is not owned by user 1000\n"), std::string::npos) << text;
}

TEST_F(StandardErrorFile, AFileBeyondItsBoundMovesAsideAndStartsAgain) {
  oslog::Logger log("s", "c");
  oslog::setStandardErrorLimit(4096);
  for (int i = 0; i < 1000; ++i) log.info("line {:04}", i);
  // The extra 200 bytes leave room for a record that crosses the bound.
  EXPECT_LE(std::filesystem::file_size(path_), 4096u + 200u);
  const std::string current = read(path_), aside = read(path_.string() + ".1");
  EXPECT_NE(current.find("line 0999"), std::string::npos);
  EXPECT_NE(aside.find("line "), std::string::npos);
  // The newest record belongs to the current file alone.
  EXPECT_EQ(aside.find("line 0999"), std::string::npos);
  EXPECT_LE(aside.size(), 4096u + 200u);
  struct stat info {};
  ASSERT_EQ(::stat((path_.string() + ".1").c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(path_.string() + ".1.new"));
}

// A flood fills the log over and over; the copies kept beside it still hold the history
// of the last four fillings, in order, and nothing older.
TEST_F(StandardErrorFile, FourFullCopiesAreKeptInOrder) {
  oslog::Logger log("s", "c");
  oslog::setStandardErrorLimit(4096);
  for (int i = 0; i < 2000; ++i) log.info("line {:04}", i);
  std::string previous;
  // Runs from the oldest copy, .4, to the newest, .1.
  for (int kept = 4; kept >= 1; --kept) {
    SCOPED_TRACE(kept);
    const std::string copy = read(path_.string() + "." + std::to_string(kept));
    ASSERT_NE(copy.find("line "), std::string::npos);
    // Each copy is newer than the one after it.
    if (!previous.empty()) {
      // Compares the last record of the older copy with the first of the newer one. Nine
      // characters cover "line " and four digits, and the zero padding makes text order equal to
      // number order.
      EXPECT_LT(previous.substr(previous.rfind("line "), 9), copy.substr(copy.find("line "), 9));
    }
    previous = copy;
  }
  EXPECT_FALSE(std::filesystem::exists(path_.string() + ".5"));
}

TEST(Logger, ConcurrentWritersLoseNoRecord) {
  oslog::ScopedLogCapture capture;
  oslog::Logger log("s", "c");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) log.info("line {}", i);
    });
  // Joined before the count is read, and before the logger and capture that the threads use go out
  // of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.records().size(), 8u * 500u);
}

const oslog::Logger& exitingLogger() {
  // Built on the first call, which comes from the detached thread in the test below.
  static const oslog::Logger logger(std::string(oslog::kSubsystem), "exit");
  return logger;
}

TEST(LoggerDeathTest, ThreadsMayStillLogWhileTheProcessExits) {
  // Pool threads outlive main's return; the static logger and the log's own state must
  // still be usable while exit handlers run.
  EXPECT_EXIT(
      {
        oslog::setLogSink(std::make_shared<oslog::CapturingLogSink>());
        std::atomic<bool> started{false};
        std::thread([&started] {
          // Has no exit of its own; the end of the process stops it. The flag is set after the
          // first record, so the exit starts only once logging is under way.
          for (;;) {
            exitingLogger().info("still here");
            started.store(true);
          }
        }).detach();
        while (!started.load()) std::this_thread::yield();
        oslog::setLogSink(nullptr);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(FatalErrorDeathTest, NamesFileLineAndMessage) {
  // The line number is matched as digits only, so edits above do not break the test.
  EXPECT_DEATH(fatalError("Illegal lock state"), "LogTest\\.cpp:[0-9]+: Fatal error: Illegal lock state");
  EXPECT_DEATH(fatalError(), "LogTest\\.cpp:[0-9]+: Fatal error");
}

} // namespace
