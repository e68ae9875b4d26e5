// Request/reply round trips over one XPC connection, beside a bare packet-socket ping-pong
// in the same run. The XPC rate should be at least half the bare rate.
#include "xpc/Connection.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace {

// Sets the baseline: each iteration sends one 64-byte packet and blocks until the echo thread has
// sent it back, so one item is one full round trip. SOCK_SEQPACKET keeps message boundaries, so
// one recv takes exactly one message.
void BareSeqpacketPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = fds[1]] {
    char buffer[256];
    for (;;) {
      ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
      // Size 0 comes from the shutdown below and ends the thread; an error ends it too.
      if (size <= 0) return;
      ::send(fd, buffer, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    }
  });
  char message[64] = "ping";
  char reply[256];
  for (auto _ : state) {
    ::send(fds[0], message, sizeof message, MSG_NOSIGNAL);
    benchmark::DoNotOptimize(::recv(fds[0], reply, sizeof reply, 0));
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetItemsProcessed(state.iterations());
}
// Wall time is measured because part of each trip runs on the other thread.
BENCHMARK(BareSeqpacketPingPong)->UseRealTime();

void XpcRequestReply(benchmark::State& state) {
  using xpc::Connection;
  using xpc::Object;
  Connection listener = Connection::anonymousListener();
  listener.setEventHandler([](const Object& event) {
    auto peer = event.connectionValue();
    if (!peer) return;
    // Each accepted peer gets its handler before it is activated. The handler copies "value" from
    // the request into a reply made from that same request.
    peer->setEventHandler([](const Object& request) {
      auto reply = Object::createReply(request);
      if (!reply) return;
      reply->set("value", *request.get("value"));
      request.remoteConnection()->sendMessage(*reply);
    });
    peer->activate();
  });
  listener.activate();
  Connection client = Connection::fromEndpoint(listener.endpoint());
  client.setEventHandler([](const Object&) {});
  client.activate();

  std::mutex mutex;
  std::condition_variable answered;
  std::uint64_t replies = 0;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    Object request = Object::dictionary();
    request.set("value", Object::uint64(sent));
    // Capturing locals by reference works because the loop does not go on until this reply has
    // been counted.
    client.sendMessageWithReply(request, [&](const Object&) {
      std::lock_guard lock(mutex);
      ++replies;
      answered.notify_one();
    });
    ++sent;
    std::unique_lock lock(mutex);
    // Keeps one request in flight, as in the bare ping-pong. The predicate also covers a reply
    // that arrives before the wait begins.
    answered.wait(lock, [&] { return replies == sent; });
  }
  client.cancel();
  listener.cancel();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(XpcRequestReply)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
