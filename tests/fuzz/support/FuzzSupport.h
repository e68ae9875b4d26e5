// Small pieces the C++ fuzz targets share.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <sys/socket.h>
#include <unistd.h>

#include "log/LogSink.h"

namespace fuzz {

// Drops every log record: a line per input would slow the run to a crawl.
class SilentLogSink final : public oslog::LogSink {
public:
  void write(const oslog::LogRecord&) override {}
};

inline void silenceLogs() {
  static const bool installed = [] {
    oslog::setLogSink(std::make_shared<SilentLogSink>());
    return true;
  }();
  (void)installed;
}

// Sends every byte or aborts: the harness's own socket failing is no finding.
inline void sendAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// Reads exactly `size` bytes; false at end of stream or on an error.
inline bool readAll(int fd, void* buffer, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Consumes input bytes front to back; past the end everything reads as zero.
class Input {
public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::span<const std::uint8_t> rest() { return {data_ + pos_, size_ - pos_}; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

} // namespace fuzz
