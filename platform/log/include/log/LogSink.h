#pragma once

#include "log/LogRecord.h"

#include <memory>

namespace oslog {

// Where log records go. Implementations must be safe to call from any thread.
class LogSink {
public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// Replaces the process-wide sink; nullptr restores the standard-error sink.
// Returns the sink that was installed before.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// Also sends every record to syslog(3) (under the record's subsystem as ident).
void enableSyslog(bool enabled);

} // namespace oslog
