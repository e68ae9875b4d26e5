#include "log/LogSink.h"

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

std::mutex sinkMutex;
std::shared_ptr<LogSink> currentSink;
std::atomic<bool> syslogEnabled{false};

} // namespace

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(sinkMutex);
  auto previous = std::move(currentSink);
  currentSink = std::move(sink);
  return previous;
}

void enableSyslog(bool enabled) { syslogEnabled.store(enabled); }

namespace detail {

void dispatch(const LogRecord& record) {
  static StandardErrorSink standardError;
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(sinkMutex);
    sink = currentSink;
  }
  if (sink)
    sink->write(record);
  else
    standardError.write(record);
  if (syslogEnabled.load())
    ::syslog(syslogPriority(record.level), "[%s:%s] %s", record.subsystem.c_str(), record.category.c_str(),
             record.message.c_str());
}

} // namespace detail
} // namespace oslog
