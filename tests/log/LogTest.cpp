#include "log/CapturingLogSink.h"
#include "log/FatalError.h"
#include "log/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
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

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].subsystem, "io.zelvoxa.variant.orvelfs");
  EXPECT_EQ(records[1].category, "xpc");
  EXPECT_EQ(records[1].level, Level::error);
  EXPECT_EQ(records[1].message, "Failed to close channel: Error(closed)");
  EXPECT_EQ(capture.messages("channel"), (std::vector<std::string>{"socket closed", "16 bytes"}));
  EXPECT_TRUE(capture.contains("xpc", Level::notice, "Unknown XPC error condition"));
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
  EXPECT_EQ(outer.messages("c"), std::vector<std::string>{"outer"});
}

TEST(Logger, StandardErrorLineNamesSubsystemCategoryAndLevel) {
  oslog::Logger log(std::string(oslog::kSubsystem), "daemon");
  testing::internal::CaptureStderr();
  log.error("Failed to {}", "attach");
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("[io.zelvoxa.variant.orvelfs:daemon] error: Failed to attach\n"), std::string::npos) << text;
}

TEST(Logger, ConcurrentWritersLoseNoRecord) {
  oslog::ScopedLogCapture capture;
  oslog::Logger log("s", "c");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) log.info("line {}", i);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.records().size(), 8u * 500u);
}

const oslog::Logger& exitingLogger() {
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
  EXPECT_DEATH(fatalError("Illegal lock state"), "LogTest\\.cpp:[0-9]+: Fatal error: Illegal lock state");
  EXPECT_DEATH(fatalError(), "LogTest\\.cpp:[0-9]+: Fatal error");
}

} // namespace
