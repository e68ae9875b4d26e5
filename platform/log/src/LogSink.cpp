#include "log/LogSink.h"

#include "LogState.h"
#include "log/Level.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include <fmt/format.h>

namespace oslog {
namespace {

class StandardErrorSink final : public LogSink {
public:
  void write(const LogRecord& record) override {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = fmt::format("{}.{:03} [{}] [{}:{}] {}: {}\n", stamp, millis, getpid(), record.subsystem,
                                   record.category, levelName(record.level), record.message);
    // One write per line keeps lines from different threads whole.
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
};

int syslogPriority(Level level) {
  switch (level) {
  case Level::debug: return LOG_DEBUG;
  case Level::info: return LOG_INFO;
  case Level::notice: return LOG_NOTICE;
  case Level::error: return LOG_ERR;
  }
  return LOG_NOTICE;
}

} // namespace

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
  auto& state = detail::LogState::shared();
  std::lock_guard lock(state.mutex);
  auto previous = std::move(state.sink);
  state.sink = std::move(sink);
  return previous;
}

void enableSyslog(bool enabled) { detail::LogState::shared().syslogEnabled.store(enabled); }

namespace detail {

LogState& LogState::shared() {
  // Placement into static storage with no destructor call: see LogState.
  alignas(LogState) static unsigned char storage[sizeof(LogState)];
  static LogState* const state = ::new (storage) LogState;
  return *state;
}

const std::string* LogState::intern(std::string name) {
  std::lock_guard lock(mutex);
  return &*names.insert(std::move(name)).first;
}

void dispatch(const LogRecord& record) {
  auto& state = LogState::shared();
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(state.mutex);
    sink = state.sink;
  }
  if (sink) {
    sink->write(record);
  } else {
    // No destructor, so it stays usable during exit like the rest of the state.
    StandardErrorSink standardError;
    standardError.write(record);
  }
  if (state.syslogEnabled.load())
    ::syslog(syslogPriority(record.level), "[%s:%s] %s", record.subsystem.c_str(), record.category.c_str(),
             record.message.c_str());
}

} // namespace detail
} // namespace oslog
