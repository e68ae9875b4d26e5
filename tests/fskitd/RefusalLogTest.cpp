#include "MountDaemon.h"

#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace fskit {
namespace {

using namespace std::chrono_literals;

// The daemon's refusal lines about one user.
long refusalLinesOf(const oslog::ScopedLogCapture& capture, uid_t user) {
  const std::string prefix = "Refused a request of user " + std::to_string(user) + ":";
  auto lines = capture.messages("fskitd");
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

// A request answered at once: its status and reason.
std::pair<int, std::string> ask(MountDaemon& daemon, const xpc::Object& request, const Caller& caller) {
  std::pair<int, std::string> answer{-1, ""};
  daemon.handle(request, caller, [&](int status, const std::string& reason, const std::string&) { answer = {status, reason}; });
  return answer;
}

TEST(RefusalLogTest, AUserRefusedOverAndOverGetsOneLineAnIntervalAndEveryAnswer) {
  oslog::ScopedLogCapture capture;
  MountDaemon::Configuration configuration;
  configuration.refusalLogInterval = 400ms;
  MountDaemon daemon(configuration);
  xpc::Object request = xpc::Object::dictionary();
  request.set("operation", xpc::Object::string("format"));
  const Caller pest{4242, 4242, {}}, other{4343, 4343, {}};

  for (int i = 0; i < 50; ++i) {
    auto [status, reason] = ask(daemon, request, pest);
    ASSERT_EQ(status, ENOTSUP) << i;
    ASSERT_EQ(reason, "Unknown operation \"format\"") << i;
  }
  EXPECT_EQ(refusalLinesOf(capture, pest.uid), 1);
  // Someone else's refusal is not held back behind theirs.
  ask(daemon, request, other);
  EXPECT_EQ(refusalLinesOf(capture, other.uid), 1);

  std::this_thread::sleep_for(500ms);
  ask(daemon, request, pest);
  EXPECT_EQ(refusalLinesOf(capture, pest.uid), 2);
  EXPECT_TRUE(capture.contains("fskitd", oslog::Level::error,
                               "Refused a request of user 4242: Unknown operation \"format\" "
                               "(49 more of theirs refused since the last line)"));
}

} // namespace
} // namespace fskit
