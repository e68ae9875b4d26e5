/*
 * Builds one line from the caller's source location, writes it to standard error and syslog, then
 * aborts. It calls both directly, so neither the minimum level nor an installed sink affects it.
 */
#include "log/FatalError.h"

#include <cstdlib>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include <fmt/format.h>

[[noreturn]] void fatalError(std::string_view message, std::source_location location) {
  std::string line = message.empty() ? fmt::format("{}:{}: Fatal error\n", location.file_name(), location.line())
                                     : fmt::format("{}:{}: Fatal error: {}\n", location.file_name(), location.line(), message);
  // Best effort: the process is about to abort whatever happens here.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  ::syslog(LOG_CRIT, "%s", line.c_str());
  std::abort();
}
