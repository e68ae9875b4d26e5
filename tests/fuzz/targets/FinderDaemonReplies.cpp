// The Finder extension's handling of its daemon's replies: the HTTP responses
// (status line, headers, body) and the JSON in them, through every call that
// reads a reply. A local server answers each request with raw bytes from the
// input: the input holds up to five responses separated by kSeparator, for
// the status, the entry states, the pinned entries, an entry's id and a
// folder check, in that order.
#include "orvelfinder/OrvelDaemon.h"
#include "orvelfinder/OrvelDaemonError.h"

#include "findersync/FinderSyncController.h"

#include "FuzzSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

using namespace orvelfinder;

namespace {

constexpr std::string_view kSeparator{"\0\xff\0\xff", 4};
constexpr std::size_t kResponses = 5;

// Which response a request gets, by its target.
std::size_t responseFor(std::string_view target) {
  if (target.starts_with("/app/status")) return 0;
  if (target.starts_with("/fsEntry/state")) return 1;
  if (target.starts_with("/pin")) return 2;
  if (target.starts_with("/fsEntry")) return 3;
  return 4;
}

class RawDaemon {
public:
  RawDaemon() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      std::abort();
    endpoint_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    std::thread([this] { serve(); }).detach();
  }

  const std::string& endpoint() const { return endpoint_; }

  void script(std::string_view input) {
    std::lock_guard guard(lock_);
    for (auto& response : responses_) {
      const auto end = input.find(kSeparator);
      response = std::string(input.substr(0, end));
      input = end == std::string_view::npos ? std::string_view{} : input.substr(end + kSeparator.size());
    }
  }

private:
  void serve() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection);
      ::close(connection);
    }
  }

  // Reads the request (headers and a Content-Length body), writes the
  // scripted bytes and ends the stream.
  void answer(int connection) {
    std::string request;
    char buffer[4096];
    std::size_t headerEnd;
    while ((headerEnd = request.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t bodyLength = 0;
    if (const auto at = request.find("Content-Length: "); at != std::string::npos && at < headerEnd)
      bodyLength = std::stoul(request.substr(at + 16));
    while (request.size() < headerEnd + 4 + bodyLength) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto targetStart = request.find(' ') + 1;
    const auto target = request.substr(targetStart, request.find(' ', targetStart) - targetStart);
    std::string response;
    {
      std::lock_guard guard(lock_);
      response = responses_[responseFor(target)];
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(response.data());
    std::span<const std::uint8_t> rest(bytes, response.size());
    while (!rest.empty()) {
      const ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest = rest.subspan(static_cast<std::size_t>(n));
    }
    ::shutdown(connection, SHUT_WR);
    while (::read(connection, buffer, sizeof buffer) > 0) {
    }
  }

  int listener_ = -1;
  std::string endpoint_;
  std::mutex lock_;
  std::array<std::string, kResponses> responses_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silenceLogs();
  static RawDaemon server;
  server.script({reinterpret_cast<const char*>(data), size});

  OrvelDaemon daemon(server.endpoint());
  findersync::FinderSyncController controller;
  daemon.updateStatus();
  const std::string root = daemon.root() ? daemon.root()->path() : std::string("/");
  const std::string separator = root.ends_with('/') ? "" : "/";
  const std::vector<OrvelDaemon::URL> items{OrvelDaemon::URL::fileURLWithPath(root + separator + "a"),
                                            OrvelDaemon::URL::fileURLWithPath(root + separator + "dir/b")};
  for (const auto& item : items) daemon.requestBadgeIdentifierForURL(item);
  daemon.refreshBadges(controller);
  daemon.refreshPinnings();
  for (const auto& [path, state] : daemon.index()) (void)daemon.pinStatusFor(path);
  try {
    (void)daemon.getOrvelnetForPath(items[0].path());
  } catch (const OrvelDaemonError&) {
  }
  try {
    (void)daemon.pinURLFor(items);
  } catch (const OrvelDaemonError&) {
  }
  daemon.checkFolderConsistency();
  return 0;
}
