/*
 * Runs a real HTTP server on its own thread and answers from a table of handlers keyed by method
 * and exact target. GET, POST and DELETE share one lambda, which records the request, looks up its
 * handler and turns the returned Reply into a fixed or a streamed body. Helpers such as linked()
 * and pins() build JSON and register it through on(). mutex_ guards the table and the record,
 * because the test uses both while the server is running. ClosedPort covers the opposite case, an
 * address that refuses connections.
 */
#include "FakeDaemon.h"

#include <chrono>

#include <httplib.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace orvelfinder::testing {

FakeDaemon::FakeDaemon() : server_(std::make_unique<httplib::Server>()) {
  auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    Request seen{request.method, request.target, request.body, {}};
    for (const auto& header : request.headers) {
      // The server adds the peer's and its own address as headers of its own.
      if (header.first.starts_with("REMOTE_") || header.first.starts_with("LOCAL_")) continue;
      seen.headerNames.push_back(header.first);
    }
    Handler handler;
    {
      // The request is recorded before the lookup, so count() includes those that end in 404. The
      // handler is copied out and called after the lock is released, so it may itself call on() or
      // requests() without deadlocking.
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      auto route = routes_.find({seen.method, seen.target});
      if (route != routes_.end()) handler = route->second;
    }
    Reply reply{404, ""};
    if (handler) reply = handler(seen);
    response.status = reply.status;
    if (reply.streamedBytes == 0) {
      response.set_content(reply.body, "application/json");
      return;
    }
    response.set_chunked_content_provider(
        "application/json", [total = reply.streamedBytes, streamed = streamed_](std::size_t offset, httplib::DataSink& sink) {
          static const std::string chunk(1 << 20, ' ');
          if (offset >= total) {
            sink.done();
            return true;
          }
          // The last chunk is cut to what is left: a total of 2500000 goes out as 1048576, 1048576
          // and 402848 bytes, and the next call finds offset at total and ends the stream. A chunk
          // is counted only once its write has succeeded.
          const std::size_t size = std::min(chunk.size(), total - offset);
          if (!sink.write(chunk.data(), size)) return false;
          *streamed += size;
          return true;
        });
  };
  // Decoded paths may hold line breaks, which "." would not match.
  server_->Get("[\\s\\S]*", serve);
  server_->Post("[\\s\\S]*", serve);
  server_->Delete("[\\s\\S]*", serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Failing here, before the thread starts, leaves no running thread behind for the unwinding to
  // deal with.
  if (port_ <= 0) throw std::runtime_error("cannot bind a fake daemon");
  // The socket already listens: requests wait in its backlog until the thread serves them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the loop runs is lost and the join would wait for ever; the loop runs
  // at once, so this bound is only there for a server that fails to start.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeDaemon::~FakeDaemon() {
  server_->stop();
  // The thread uses server_ through this, so it has to end before the members are destroyed;
  // stop() makes its listen call return.
  thread_.join();
}

std::string FakeDaemon::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeDaemon::on(const std::string& method, const std::string& target, Reply reply) {
  on(method, target, [reply](const Request&) { return reply; });
}

void FakeDaemon::on(const std::string& method, const std::string& target, Handler handler) {
  std::lock_guard lock(mutex_);
  // A later script for the same method and target replaces the earlier one, so calling unlinked()
  // after linked() changes the status reply of a running daemon.
  routes_.insert_or_assign({method, target}, std::move(handler));
}

std::vector<FakeDaemon::Request> FakeDaemon::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeDaemon::count(const std::string& method, const std::string& target) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& request : requests_) n += request.method == method && request.target == target;
  return n;
}

void FakeDaemon::linked(const std::string& mountPoint, const std::string& name) {
  nlohmann::json status{{"clientState", {{"state", "Linked"}}}, {"mountPoint", mountPoint},
                        {"fileSystem", {{"name", name}}}};
  on("GET", "/app/status", Reply{200, status.dump()});
}

void FakeDaemon::unlinked() {
  on("GET", "/app/status", Reply{200, R"({"clientState":{"state":"Unlinked"}})"});
}

void FakeDaemon::states(std::map<std::string, nlohmann::json> byEntry) {
  on("POST", "/fsEntry/state", [byEntry = std::move(byEntry)](const Request& request) {
    const auto asked = nlohmann::json::parse(request.body);
    // Results keep the order of the entries asked: for "/a" and "/b" with only "/a" stored, the
    // reply holds the state of "/a" and then {}. Starting from an explicit array makes an empty
    // request yield [] and not null.
    auto result = nlohmann::json::array();
    for (const auto& entry : asked.at("entries")) {
      auto found = byEntry.find(entry.get<std::string>());
      result.push_back(found == byEntry.end() ? nlohmann::json::object() : found->second);
    }
    return Reply{200, nlohmann::json{{"result", result}}.dump()};
  });
}

void FakeDaemon::pins(nlohmann::json pinnedEntries) {
  on("GET", "/pin", Reply{200, nlohmann::json{{"pinnedEntries", std::move(pinnedEntries)}}.dump()});
}

void FakeDaemon::listPorts(const std::vector<int>& ports) {
  on("GET", "/v1", Reply{200, nlohmann::json{{"ports", ports}}.dump()});
}

ClosedPort::ClosedPort() {
  // Bound but not listening: the port stays ours and every connection is refused.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed sin_port lets the system pick a free port at bind, and getsockname then reads the
  // chosen number back into address.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot reserve a closed port");
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

} // namespace orvelfinder::testing
