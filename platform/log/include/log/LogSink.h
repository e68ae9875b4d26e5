#pragma once

#include "log/Level.h"
#include "log/LogRecord.h"

#include <cstdint>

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

// Records below `level` are not written to standard error or syslog (an installed sink
// still gets every record). The default, info, leaves out debug records, which may name
// users' files.
void setMinimumLevel(Level level);
Level minimumLevel();

// When standard error is a regular file (a service's log) and grows beyond `bytes`, its
// contents move to "<file>.1" (the older copies to ".2" up to ".4", the oldest dropped)
// and it starts again empty. 0: no bound.
void setStandardErrorLimit(std::uint64_t bytes);
inline constexpr std::uint64_t kDefaultStandardErrorLimit = 16u << 20;

} // namespace oslog
