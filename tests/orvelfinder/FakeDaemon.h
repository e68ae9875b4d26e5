#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvelfinder::testing {

// An HTTP server on 127.0.0.1 with scripted replies by method and exact request
// target (path and query as sent). Unscripted requests get 404.
class FakeDaemon {
public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::string> headerNames; // of the headers the client sent
  };
  struct Reply {
    int status = 200;
    std::string body;
    // When set, the body is this many bytes streamed in chunks, with no length
    // announced; the stream stops early when the client goes away.
    std::size_t streamedBytes = 0;
  };
  using Handler = std::function<Reply(const Request&)>;

  FakeDaemon();
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int port() const noexcept { return port_; }
  std::string endpoint() const;

  void on(const std::string& method, const std::string& target, Reply reply);
  void on(const std::string& method, const std::string& target, Handler handler);

  std::vector<Request> requests() const;
  // Bytes of streamed bodies handed to the connection so far.
  std::size_t bytesStreamed() const noexcept { return streamed_->load(); }
  std::size_t count(const std::string& method, const std::string& target) const;

  // The daemon's interface.
  void linked(const std::string& mountPoint, const std::string& name);
  void unlinked();
  // Answers the state request with the state stored for each entry asked ({} for others).
  void states(std::map<std::string, nlohmann::json> byEntry);
  void pins(nlohmann::json pinnedEntries);

  // Serves as the discovery address too: "/v1" lists these ports.
  void listPorts(const std::vector<int>& ports);
  std::string discoveryAddress() const { return endpoint() + "/v1"; }

private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<Request> requests_;
  std::shared_ptr<std::atomic<std::size_t>> streamed_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// A loopback port where nothing listens: connecting is refused.
class ClosedPort {
public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const noexcept { return port_; }
  std::string endpoint() const;

private:
  int fd_ = -1;
  int port_ = 0;
};

} // namespace orvelfinder::testing
