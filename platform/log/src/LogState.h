#pragma once

#include "log/LogSink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace oslog::detail {

// Process-wide state of the log. Threads of the task pool may still log while the
// process runs its exit handlers, so this state is built once and never destroyed.
struct LogState {
  std::mutex mutex;
  std::shared_ptr<LogSink> sink;
  std::atomic<bool> syslogEnabled{false};
  std::atomic<int> minimumLevel{static_cast<int>(Level::info)};
  std::atomic<std::uint64_t> standardErrorLimit{kDefaultStandardErrorLimit};
  // Subsystem and category names, kept for the life of the process so that a Logger
  // is two pointers and never has anything to destroy.
  std::unordered_set<std::string> names;

  static LogState& shared();
  const std::string* intern(std::string name);
};

void dispatch(const LogRecord& record);

} // namespace oslog::detail
