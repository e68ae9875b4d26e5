// Peer processes for the connection tests: a Mach-service server, a broker that relays an
// endpoint, clients that report how their request ended, and an XPC service.
#include "xpc/Connection.h"
#include "xpc/Main.h"
#include "xpc/Transaction.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using xpc::Connection;
using xpc::Object;

namespace {

enum Exit { replied = 0, invalid = 2, refused = 3, interrupted = 4, timedOut = 5, usage = 64 };

xpc::Environment environmentFor(const char* directory) {
  xpc::Environment environment;
  environment.machServiceDirectory = directory;
  environment.machServiceOwner = ::getuid();
  return environment;
}

Object request(const char* op) {
  Object message = Object::dictionary();
  message.set("op", Object::string(op));
  return message;
}

// Sends and waits for the outcome: the reply, or the error object.
Object sendAndWait(Connection connection, const Object& message) {
  auto promise = std::make_shared<std::promise<Object>>();
  auto future = promise->get_future();
  connection.sendMessageWithReply(message, [promise](const Object& reply) { promise->set_value(reply); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::_Exit(timedOut);
  return future.get();
}

int exitFor(const Object& outcome) {
  if (outcome.type() == xpc::Type::dictionary) return replied;
  if (outcome == Object::peerCodeSigningRequirement()) return refused;
  if (outcome == Object::connectionInterrupted()) return interrupted;
  return invalid;
}

[[noreturn]] void parkAfterReady() {
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// Serves "pid" (answers the server's pid) and "hang" (never answers).
[[noreturn]] void serveMach(const char* directory, const char* name) {
  Connection listener = Connection::machServiceListener(name, environmentFor(directory));
  listener.setEventHandler([](const Object& event) {
    auto peer = event.connectionValue();
    if (!peer) return;
    peer->setEventHandler([](const Object& message) {
      if (message.type() != xpc::Type::dictionary || message.get("op")->stringValue() != "pid") return;
      auto reply = Object::createReply(message);
      reply->set("pid", Object::int64(::getpid()));
      message.remoteConnection()->sendMessage(*reply);
    });
    peer->activate();
  });
  listener.activate();
  parkAfterReady();
}

// Keeps the last advertised endpoint and hands it to whoever discovers.
[[noreturn]] void broker(const char* directory, const char* name) {
  auto stored = std::make_shared<std::pair<std::mutex, std::optional<Object>>>();
  Connection listener = Connection::machServiceListener(name, environmentFor(directory));
  listener.setEventHandler([stored](const Object& event) {
    auto peer = event.connectionValue();
    if (!peer) return;
    peer->setEventHandler([stored](const Object& message) {
      if (message.type() != xpc::Type::dictionary) return;
      auto reply = Object::createReply(message);
      std::lock_guard lock(stored->first);
      if (message.get("op")->stringValue() == "advertise") {
        stored->second = message.get("endpoint");
      } else if (stored->second) {
        reply->set("endpoint", *stored->second);
      }
      message.remoteConnection()->sendMessage(*reply);
    });
    peer->activate();
  });
  listener.activate();
  parkAfterReady();
}

[[noreturn]] void discoverAndCall(const char* directory, const char* name) {
  xpc::Environment environment = environmentFor(directory);
  Connection brokerConnection = Connection::machService(name, environment);
  brokerConnection.setEventHandler([](const Object&) {});
  brokerConnection.activate();
  Object discovered = sendAndWait(brokerConnection, request("discover"));
  auto endpoint = discovered.get("endpoint");
  if (!endpoint || endpoint->type() != xpc::Type::endpoint) std::_Exit(usage);
  Connection volume = Connection::fromEndpoint(*endpoint, environment);
  volume.setEventHandler([](const Object&) {});
  volume.activate();
  Object outcome = sendAndWait(volume, request("hello"));
  if (auto answer = outcome.get("answer")) std::printf("%s\n", std::string(answer->stringValue()).c_str());
  std::fflush(stdout);
  std::_Exit(exitFor(outcome));
}

// Starts its XPC service, reports the service's pid and leaves.
[[noreturn]] void host(const char* serviceDirectory, const char* serviceName) {
  xpc::Environment environment;
  environment.xpcServiceDirectory = serviceDirectory;
  Connection connection = Connection::xpcService(serviceName, environment);
  connection.setEventHandler([](const Object&) {});
  connection.activate();
  Object outcome = sendAndWait(connection, request("pid"));
  if (auto pid = outcome.get("pid")) std::printf("%lld\n", static_cast<long long>(pid->int64Value()));
  std::fflush(stdout);
  std::_Exit(exitFor(outcome));
}

[[noreturn]] void callMach(const char* directory, const char* name) {
  Connection connection = Connection::machService(name, environmentFor(directory));
  connection.setEventHandler([](const Object&) {});
  connection.activate();
  std::_Exit(exitFor(sendAndWait(connection, request("pid"))));
}

// An XPC service: answers with its pid and the request's "value".
[[noreturn]] void service() {
  xpc::xpcMain([](Connection peer) {
    peer.setEventHandler([](const Object& message) {
      if (message.type() != xpc::Type::dictionary) return;
      xpc::Transaction transaction;
      auto reply = Object::createReply(message);
      reply->set("pid", Object::int64(::getpid()));
      if (auto value = message.get("value")) reply->set("value", *value);
      message.remoteConnection()->sendMessage(*reply);
    });
    peer.resume();
  });
}

} // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve-mach" && argc == 4) serveMach(argv[2], argv[3]);
  if (mode == "broker" && argc == 4) broker(argv[2], argv[3]);
  if (mode == "discover-and-call" && argc == 4) discoverAndCall(argv[2], argv[3]);
  if (mode == "call-mach" && argc == 4) callMach(argv[2], argv[3]);
  if (mode == "host" && argc == 4) host(argv[2], argv[3]);
  if (mode == "serve-mach-activated" && argc == 4) {
    // What a launcher does between fork and exec.
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    serveMach(argv[2], argv[3]);
  }
  // Started by a host as an XPC service: no arguments of its own.
  if (argc == 1) service();
  std::fprintf(stderr, "usage: xpc_test_peer serve-mach|serve-mach-activated|broker|discover-and-call|call-mach|host DIR NAME\n");
  return usage;
}
