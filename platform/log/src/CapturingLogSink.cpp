/*
 * Stores log records in memory under a mutex, so threads may go on logging while a test reads.
 * Queries hand out copies or compare whole fields under that same lock. ScopedLogCapture swaps
 * such a sink into the process-wide slot and later puts the former one back, so nested captures
 * must end in reverse order.
 */
#include "log/CapturingLogSink.h"

namespace oslog {

void CapturingLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> CapturingLogSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CapturingLogSink::messages(std::string_view category) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const auto& record : records_)
    if (record.category == category) result.push_back(record.message);
  return result;
}

bool CapturingLogSink::contains(std::string_view category, Level level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& record : records_)
    if (record.category == category && record.level == level && record.message == message) return true;
  return false;
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CapturingLogSink>()) { previous_ = setLogSink(sink_); }

// previous_ is null if no sink was installed before, and passing null brings back standard error.
ScopedLogCapture::~ScopedLogCapture() { setLogSink(std::move(previous_)); }

} // namespace oslog
