#include "log/LogSink.h"

#include "LogState.h"
#include "log/Level.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fmt/format.h>

namespace oslog {
namespace {

// How many full copies of standard error's file are kept beside it.
constexpr int kKeptCopies = 4;

// Copies standard error's file aside and empties it when it has grown beyond `limit`. The
// processes that share the file all append, so all go on at its new end. A lock on a
// description of our own (the shared one would not exclude the others) lets one of them do it.
void boundStandardError(std::uint64_t limit) {
  struct stat info {};
  if (limit == 0 || ::fstat(STDERR_FILENO, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) <= limit || info.st_uid != ::geteuid()) {
    return;
  }
  char target[4096];
  ssize_t length = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
  if (length <= 0) return;
  const std::string path(target, static_cast<std::size_t>(length));
  if (!path.starts_with('/') || path.ends_with(" (deleted)")) return;
  int own = ::open("/proc/self/fd/2", O_RDWR | O_CLOEXEC);
  if (own < 0) return;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{own};
  if (::flock(own, LOCK_EX) != 0) return;
  struct stat locked {};
  if (::fstat(own, &locked) != 0 || locked.st_ino != info.st_ino || static_cast<std::uint64_t>(locked.st_size) <= limit)
    return;
  const std::string aside = path + ".1", partial = path + ".1.new";
  ::unlink(partial.c_str());
  int copy = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, locked.st_mode & 0600);
  if (copy < 0) return;
  bool copied = ::fchown(copy, locked.st_uid, locked.st_gid) == 0 && ::fchmod(copy, locked.st_mode & 07777) == 0;
  off_t offset = 0;
  while (copied && offset < locked.st_size) {
    ssize_t sent = ::sendfile(copy, own, &offset, static_cast<std::size_t>(locked.st_size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) copied = false;
  }
  copied = ::close(copy) == 0 && copied;
  // The older copies move one place on, the oldest goes: an attacker who fills the log
  // has to fill it kKeptCopies times over before its earlier history is gone.
  for (int kept = kKeptCopies - 1; copied && kept >= 1; --kept) {
    const std::string older = path + "." + std::to_string(kept), next = path + "." + std::to_string(kept + 1);
    if (::rename(older.c_str(), next.c_str()) != 0 && errno != ENOENT) copied = false;
  }
  if (!copied || ::rename(partial.c_str(), aside.c_str()) != 0) {
    ::unlink(partial.c_str());
    return;
  }
  // What others appended since the copy is lost with the rest; the bound matters more.
  [[maybe_unused]] int ignored = ::ftruncate(own, 0);
}

// Messages carry names users chose (paths, volume names); a newline or a terminal escape in
// one must not pass for a line of its own in a log that several users' requests share.
std::string escapedControls(const std::string& message) {
  std::string escaped;
  escaped.reserve(message.size());
  for (unsigned char c : message) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) escaped += fmt::format("\\x{:02x}", c);
    else escaped += static_cast<char>(c);
  }
  return escaped;
}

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
                                   record.category, levelName(record.level), escapedControls(record.message));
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
    boundStandardError(detail::LogState::shared().standardErrorLimit.load());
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

void setMinimumLevel(Level level) { detail::LogState::shared().minimumLevel.store(static_cast<int>(level)); }

Level minimumLevel() { return static_cast<Level>(detail::LogState::shared().minimumLevel.load()); }

void setStandardErrorLimit(std::uint64_t bytes) { detail::LogState::shared().standardErrorLimit.store(bytes); }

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
  if (sink) sink->write(record);
  if (static_cast<int>(record.level) < state.minimumLevel.load()) return;
  if (!sink) {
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
