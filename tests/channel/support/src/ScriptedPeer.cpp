/*
 * Plays the far end of a FUSE socket for tests: it makes a connected stream pair, gives one end
 * away, and reads requests and writes replies on the other. Blocking reads first wait on both the
 * socket and an eventfd, so signalling the eventfd wakes a reader whose peer is silent. serve()
 * runs the same read path on its own thread, and stop() ends it through that eventfd. Broken input
 * surfaces as an exception, while an end of stream between requests is an ordinary empty result.
 */
#include "ChannelTestSupport/ScriptedPeer.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZVChannel::testing {

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("ScriptedPeer: " + what); }
} // namespace

// Ends at the first NUL or at the end of the body. The view points into `body`, and `offset` must
// not exceed its size. In a rename body with names "a" and "bc", text(16) is "a" and text(18) is
// "bc".
std::string_view ScriptedPeer::ReceivedRequest::text(std::size_t offset) const {
  const char* start = reinterpret_cast<const char*>(body.data()) + offset;
  std::size_t limit = body.size() - offset;
  return std::string_view(start, strnlen(start, limit));
}

ScriptedPeer::ScriptedPeer() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  fd_ = pair[0];
  moduleFd_ = pair[1];
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
}

ScriptedPeer::~ScriptedPeer() {
  // The thread uses the descriptors closed below, and destroying a joinable std::thread would
  // terminate the process.
  stop();
  if (fd_ >= 0) ::close(fd_);
  if (moduleFd_ >= 0) ::close(moduleFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

support::UniqueFd ScriptedPeer::takeModuleSocket() {
  if (moduleFd_ < 0) fail("module socket already taken");
  // Leaving -1 behind keeps the destructor from closing a descriptor the caller now owns.
  return support::UniqueFd(std::exchange(moduleFd_, -1));
}

bool ScriptedPeer::waitReadable(std::chrono::milliseconds timeout) const {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("poll failed");
    // Tested before the socket, so a stop wins even when request bytes are waiting. Callers see it
    // as a time-out.
    if (fds[1].revents) return false;
    return n > 0;
  }
}

// False means the stream ended before the first byte; an end after that throws. The time-out
// applies to each wait, not to the whole read.
bool ScriptedPeer::readExactly(std::byte* into, std::size_t size, std::chrono::milliseconds timeout) {
  std::size_t have = 0;
  while (have < size) {
    if (!waitReadable(timeout)) fail("timed out waiting for a request");
    ssize_t n = ::recv(fd_, into + have, size - have, 0);
    if (n == 0) {
      if (have == 0) return false;
      fail("end of stream inside a request");
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (have == 0 && (errno == ECONNRESET || errno == EPIPE)) return false;
      fail("read failed");
    }
    have += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<ScriptedPeer::ReceivedRequest> ScriptedPeer::readRequest(std::chrono::milliseconds timeout) {
  ReceivedRequest request;
  if (!readExactly(reinterpret_cast<std::byte*>(&request.header), sizeof request.header, timeout))
    return std::nullopt;
  // Must come before the subtraction, which is unsigned: a length of 39 would wrap to a huge body
  // size.
  if (request.header.len < sizeof request.header) fail("request shorter than its header");
  request.body.resize(request.header.len - sizeof request.header);
  // The header promised a body, so an end of stream is an error here even before its first byte.
  if (!request.body.empty() && !readExactly(request.body.data(), request.body.size(), timeout))
    fail("end of stream inside a request");
  return request;
}

bool ScriptedPeer::waitForEndOfStream(std::chrono::milliseconds timeout) {
  std::byte sink[4096];
  for (;;) {
    if (!waitReadable(timeout)) return false;
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return errno == ECONNRESET;
  }
}

bool ScriptedPeer::hasPendingBytes() const {
  pollfd fd{fd_, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

// `len` is written as given, not derived from the body, so a test can build a frame that claims 24
// bytes but carries fewer.
std::vector<std::byte> ScriptedPeer::frame(std::uint32_t len, std::int32_t error, std::uint64_t unique,
                                           std::span<const std::byte> body) {
  fuse_out_header header{len, error, unique};
  std::vector<std::byte> bytes(sizeof header + body.size());
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!body.empty()) std::memcpy(bytes.data() + sizeof header, body.data(), body.size());
  return bytes;
}

void ScriptedPeer::reply(std::uint64_t unique, std::int32_t error, std::span<const std::byte> body) {
  writeRaw(frame(static_cast<std::uint32_t>(sizeof(fuse_out_header) + body.size()), error, unique, body));
}

void ScriptedPeer::notify(std::int32_t code, std::span<const std::byte> body) {
  // A unique of 0 marks a notification, whose code travels in the error field.
  writeRaw(frame(static_cast<std::uint32_t>(sizeof(fuse_out_header) + body.size()), code, 0, body));
}

void ScriptedPeer::writeRaw(std::span<const std::byte> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "ScriptedPeer write");
    }
    sent += static_cast<std::size_t>(n);
  }
}

void ScriptedPeer::close() {
  // Only shuts the connection down. The descriptor stays open until the destructor, so its number
  // cannot be reused under a serving thread.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void ScriptedPeer::serve(Handler handler) {
  if (server_.joinable()) fail("already serving");
  server_ = std::thread([this, handler = std::move(handler)] {
    // An exception leaving the thread function would terminate the process.
    try {
      while (auto request = readRequest(std::chrono::hours(1))) handler(*this, *request);
    } catch (const std::exception&) {
      // Stopped, or the module went away in the middle; the test decides.
    }
  });
}

void ScriptedPeer::stop() {
  if (!server_.joinable()) return;
  std::uint64_t one = 1;
  (void)::write(stopFd_, &one, sizeof one);
  // Join before draining the eventfd; draining first could take the signal away before the thread
  // has seen it. A handler already running finishes first.
  server_.join();
  (void)::read(stopFd_, &one, sizeof one); // rearm for later reads
}

} // namespace ZVChannel::testing
