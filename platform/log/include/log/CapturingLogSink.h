#pragma once

#include "log/LogSink.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oslog {

// Keeps every record in memory, for tests that assert on exact lines.
class CapturingLogSink final : public LogSink {
public:
  void write(const LogRecord& record) override;

  std::vector<LogRecord> records() const;
  // Messages of one category, in the order they were logged.
  std::vector<std::string> messages(std::string_view category) const;
  bool contains(std::string_view category, Level level, std::string_view message) const;
  void clear();

private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Installs a CapturingLogSink for its lifetime and restores the previous sink after.
class ScopedLogCapture {
public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CapturingLogSink& sink() { return *sink_; }
  std::vector<LogRecord> records() const { return sink_->records(); }
  std::vector<std::string> messages(std::string_view category) const { return sink_->messages(category); }
  bool contains(std::string_view category, Level level, std::string_view message) const {
    return sink_->contains(category, level, message);
  }

private:
  std::shared_ptr<CapturingLogSink> sink_;
  std::shared_ptr<LogSink> previous_;
};

} // namespace oslog
