// Peer processes for the connection tests: a Mach-service server, a broker that relays an
// endpoint, clients that report how their request ended, an XPC service, and the attacks a
// local user could try on a listener.
#include "xpc/Connection.h"
#include "xpc/Main.h"
#include "xpc/Transaction.h"

#include "ObjectImpl.h"
#include "PacketSocket.h"
#include "WireFormat.h"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using xpc::Connection;
using xpc::Object;

// Leak checking traces the process, which a set-group-ID process does not allow (and it
// cannot read its own environment to be told otherwise).
extern "C" const char* __lsan_default_options() { return ::getegid() != ::getgid() ? "detect_leaks=0" : ""; }

namespace {

enum Exit { replied = 0, invalid = 2, refused = 3, interrupted = 4, timedOut = 5, usage = 64, cannotSetUp = 77 };

// Services in `directory` run as its owner, whoever runs this peer.
xpc::Environment environmentFor(const char* directory) {
  xpc::Environment environment;
  environment.machServiceDirectory = directory;
  struct stat info {};
  environment.machServiceOwner = ::stat(directory, &info) == 0 ? info.st_uid : ::getuid();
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

// A listener on the Mach service `name` that hands every message of every peer to `onMessage`.
Connection listen(const char* directory, const char* name, std::function<void(const Object&)> onMessage) {
  Connection listener = Connection::machServiceListener(name, environmentFor(directory));
  listener.setEventHandler([onMessage = std::move(onMessage)](const Object& event) {
    auto peer = event.connectionValue();
    if (!peer) return;
    peer->setEventHandler(onMessage);
    peer->activate();
  });
  listener.activate();
  return listener;
}

// Serves "pid" (answers the server's pid) and "hang" (never answers).
[[noreturn]] void serveMach(const char* directory, const char* name) {
  Connection listener = listen(directory, name, [](const Object& message) {
    if (message.type() != xpc::Type::dictionary || message.get("op")->stringValue() != "pid") return;
    auto reply = Object::createReply(message);
    reply->set("pid", Object::int64(::getpid()));
    message.remoteConnection()->sendMessage(*reply);
  });
  parkAfterReady();
}

// Keeps the last advertised endpoint and hands it to whoever discovers.
[[noreturn]] void broker(const char* directory, const char* name) {
  auto stored = std::make_shared<std::pair<std::mutex, std::optional<Object>>>();
  Connection listener = listen(directory, name, [stored](const Object& message) {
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


// A plain connection to a Mach service, kept across exec.
int connectRaw(const std::string& directory, const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = directory + "/" + name;
  if (fd < 0 || path.size() >= sizeof address.sun_path) std::_Exit(cannotSetUp);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(cannotSetUp);
  return fd;
}

// A plain connection to a Mach service, or -1. `patience` bounds how long the
// connect may wait while the listener's queue is full.
int tryConnect(const char* directory, const char* name, const timeval* patience = nullptr) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", directory, name);
  if (patience) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, patience, sizeof *patience);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How the first answer on a raw connection looks: a reply, a refusal, or the end.
int awaitOutcome(int fd) {
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 10000) != 1) return timedOut;
    xpc::detail::ReceiveResult result = xpc::detail::receivePacket(fd);
    if (result.status == xpc::detail::IoStatus::wouldBlock) continue;
    if (result.status != xpc::detail::IoStatus::done) return invalid;
    try {
      xpc::detail::Frame frame = xpc::detail::decodeFrame(result.packet.bytes, std::move(result.packet.fds));
      if (frame.kind == xpc::detail::FrameKind::refused) return refused;
      if (frame.kind == xpc::detail::FrameKind::reply) return replied;
    } catch (const std::exception&) {
      return invalid;
    }
  }
}

int sendRaw(int fd, const Object& body, std::uint64_t id, const std::vector<std::uint8_t>& control = {}) {
  xpc::detail::EncodedFrame frame = xpc::detail::encodeFrame(xpc::detail::FrameKind::request, id, &body);
  iovec iov{frame.bytes.data(), frame.bytes.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  std::vector<std::uint8_t> buffer = control;
  if (!frame.fds.empty()) {
    std::size_t size = sizeof(int) * frame.fds.size();
    buffer.assign(CMSG_SPACE(size), 0);
    message.msg_control = buffer.data();
    message.msg_controllen = buffer.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(header), frame.fds.data(), size);
  } else if (!buffer.empty()) {
    message.msg_control = buffer.data();
    message.msg_controllen = buffer.size();
  }
  return ::sendmsg(fd, &message, MSG_NOSIGNAL) >= 0 ? 0 : errno;
}

// Starts `program park` as a child and waits until it runs; its pid.
pid_t startParked(const char* program) {
  int ready[2];
  if (::pipe(ready) != 0) std::_Exit(cannotSetUp);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ready[1], 1);
    ::execl(program, program, "park", nullptr);
    std::_Exit(cannotSetUp);
  }
  ::close(ready[1]);
  char c;
  if (pid < 0 || ::read(ready[0], &c, 1) != 1) std::_Exit(cannotSetUp);
  ::close(ready[0]);
  return pid;
}

bool writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

// In a user and pid namespace of its own, starts the registered program and sends a request
// whose credentials name that program's pid.
[[noreturn]] void forgeCredentials(const char* directory, const char* name, const char* registered) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0 ||
      !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    std::_Exit(cannotSetUp);
  }
  pid_t init = ::fork();
  if (init == 0) {
    pid_t victim = startParked(registered);
    int fd = connectRaw(directory, name);
    std::vector<std::uint8_t> control(CMSG_SPACE(sizeof(ucred)), 0);
    auto* header = reinterpret_cast<cmsghdr*>(control.data());
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    header->cmsg_len = CMSG_LEN(sizeof(ucred));
    ucred forged{victim, 0, 0};
    std::memcpy(CMSG_DATA(header), &forged, sizeof forged);
    if (sendRaw(fd, request("pid"), 1, control) != 0) std::_Exit(cannotSetUp);
    int outcome = awaitOutcome(fd);
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    std::_Exit(outcome);
  }
  int status = 0;
  if (init < 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status)) std::_Exit(cannotSetUp);
  std::_Exit(WEXITSTATUS(status));
}

// Sends requests from this program, then becomes the registered one, which reads the answers.
[[noreturn]] void execAfterSend(const char* directory, const char* name, const char* registered, int count) {
  int fd = connectRaw(directory, name);
  for (int i = 1; i <= count; ++i) {
    // The listener may refuse and close before all are out (a busy machine): the refusal
    // is then what the drain reads.
    if (sendRaw(fd, request("pid"), static_cast<std::uint64_t>(i)) != 0) break;
  }
  std::string fdText = std::to_string(fd), countText = std::to_string(count);
  ::execl(registered, registered, "drain", fdText.c_str(), countText.c_str(), nullptr);
  std::_Exit(cannotSetUp);
}

// Reads answers on an inherited connection until it ends; prints how many were replies.
[[noreturn]] void drain(int fd, int count) {
  int replies = 0, refusals = 0;
  while (replies + refusals < count) {
    int outcome = awaitOutcome(fd);
    if (outcome == replied) {
      ++replies;
    } else if (outcome == refused) {
      ++refusals;
    } else {
      break;
    }
  }
  std::printf("replies=%d refused=%d\n", replies, refusals);
  std::fflush(stdout);
  std::_Exit(0);
}

// Starts `program` as its child and tries to trace it or write its memory.
[[noreturn]] void traceChild(const char* program) {
  pid_t child = startParked(program);
  bool attached = ::ptrace(PTRACE_ATTACH, child, nullptr, nullptr) == 0;
  std::string mem = "/proc/" + std::to_string(child) + "/mem";
  int fd = ::open(mem.c_str(), O_RDWR | O_CLOEXEC);
  // Ended before the report: a traced child whose tracer dies stays stopped.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::printf("attach=%s mem=%s\n", attached ? "yes" : "no", fd >= 0 ? "yes" : "no");
  std::fflush(stdout);
  std::_Exit(0);
}

// TCP sockets with unsent data and a long linger time, sent two per connection on `count`
// connections: whoever closes the last reference waits up to 30 s, and each connection can
// hold up another thread of the listener.
[[noreturn]] void lingerFlood(const char* directory, const char* name, int count) {
  int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int small = 4096;
  ::setsockopt(listening, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening, 2 * count) != 0 || ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::_Exit(cannotSetUp);
  }
  std::vector<Object> kept;
  for (int c = 0; c < count; ++c) {
    int fd = connectRaw(directory, name);
    for (int i = 0; i < 2; ++i) {
      int stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(stuck, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      if (::connect(stuck, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(cannotSetUp);
      ::fcntl(stuck, F_SETFL, O_NONBLOCK);
      std::vector<char> data(65536, 'x');
      while (::send(stuck, data.data(), data.size(), MSG_NOSIGNAL) > 0) {
      }
      linger longLinger{1, 30};
      ::setsockopt(stuck, SOL_SOCKET, SO_LINGER, &longLinger, sizeof longLinger);
      Object body = Object::dictionary();
      body.set("socket", *Object::fd(stuck));
      ::close(stuck);
      sendRaw(fd, body, static_cast<std::uint64_t>(i + 1));
      // A listener may refuse the descriptors at the socket; then ours would be the last
      // close, which lingers here.
      kept.push_back(std::move(body));
    }
  }
  parkAfterReady();
}

// `count` times one after another: connects, sends one byte that is no message, and waits
// for the listener to hang up.
[[noreturn]] void nonsenseConnections(const char* directory, const char* name, int count) {
  int dropped = 0;
  for (int i = 0; i < count; ++i) {
    int fd = connectRaw(directory, name);
    char byte = 'x';
    pollfd hangUp{fd, POLLIN, 0};
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && ::poll(&hangUp, 1, 10000) == 1 &&
        ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0)
      ++dropped;
    ::close(fd);
  }
  std::printf("dropped=%d\n", dropped);
  std::fflush(stdout);
  std::_Exit(0);
}

// Opens `count` connections that never say anything.
[[noreturn]] void idleConnections(const char* directory, const char* name, int count) {
  std::vector<int> open;
  int failed = 0;
  const timeval patience{2, 0};
  for (int i = 0; i < count; ++i) {
    int fd = tryConnect(directory, name, &patience);
    if (fd < 0) ++failed;
    else open.push_back(fd);
  }
  std::printf("connected=%zu failed=%d\n", open.size(), failed);
  parkAfterReady();
}

// Opens `count` connections that each send one request and then stay, answered or not.
[[noreturn]] void talkingConnections(const char* directory, const char* name, int count) {
  std::vector<int> open;
  for (int i = 0; i < count; ++i) {
    int fd = connectRaw(directory, name);
    if (sendRaw(fd, request("pid"), 1) == 0) open.push_back(fd);
    else ::close(fd);
  }
  std::printf("talked=%zu\n", open.size());
  parkAfterReady();
}

// Opens `count` connections one after another, each sending one message that wants no
// reply, and keeps every one of them open.
[[noreturn]] void oneWayFlood(const char* directory, const char* name, const char* path, int count) {
  std::vector<int> open;
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    int fd = tryConnect(directory, name);
    if (fd < 0) continue;
    Object body = Object::dictionary();
    body.set("path", Object::string(path));
    xpc::detail::EncodedFrame frame = xpc::detail::encodeFrame(xpc::detail::FrameKind::message, 0, &body);
    sent += ::send(fd, frame.bytes.data(), frame.bytes.size(), MSG_NOSIGNAL) >= 0;
    open.push_back(fd);
  }
  std::printf("sent=%d\n", sent);
  parkAfterReady();
}

// Empty datagrams through an inherited endpoint socket.
[[noreturn]] void emptyDatagrams(int fd, int count) {
  for (int i = 0; i < count; ++i) {
    while (::send(fd, "", 0, MSG_NOSIGNAL) != 0) {
      pollfd room{fd, POLLOUT, 0};
      if (errno != EAGAIN || ::poll(&room, 1, 10000) != 1) std::_Exit(cannotSetUp);
    }
  }
  std::_Exit(0);
}

// Exits with the number of listening sockets it inherited.
[[noreturn]] void countListening() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    int fd = std::atoi(entry->d_name);
    int listening = 0;
    socklen_t size = sizeof listening;
    if (entry->d_name[0] != '.' && fd != dirfd(dir) &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
      ++count;
    }
  }
  std::_Exit(count);
}

// A socket-activated server that starts a child as another user, as a daemon starting a
// helper would; reports how many listening sockets the child got.
[[noreturn]] void activatedSpawnsChild(const char* directory, const char* name, uid_t uid, gid_t gid) {
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  Connection listener = listen(directory, name, [](const Object& message) {
    if (message.type() != xpc::Type::dictionary) return;
    message.remoteConnection()->sendMessage(*Object::createReply(message));
  });
  char self[4096];
  ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0) std::_Exit(cannotSetUp);
  self[size] = '\0';
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      std::_Exit(cannotSetUp);
    }
    ::execl(self, self, "count-listening", nullptr);
    std::_Exit(cannotSetUp);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("inherited=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  parkAfterReady();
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
  if (mode == "park") parkAfterReady();
  if (mode == "exec" && argc >= 3) {
    ::execv(argv[2], argv + 2);
    return cannotSetUp;
  }
  if (mode == "forge-credentials" && argc == 5) forgeCredentials(argv[2], argv[3], argv[4]);
  if (mode == "exec-after-send" && argc == 6) execAfterSend(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (mode == "drain" && argc == 4) drain(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "trace-child" && argc == 3) traceChild(argv[2]);
  if (mode == "linger-flood" && argc == 5) lingerFlood(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "nonsense-connections" && argc == 5) nonsenseConnections(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "idle-connections" && argc == 5) idleConnections(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "talking-connections" && argc == 5) talkingConnections(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "one-way-flood" && argc == 6) oneWayFlood(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (mode == "empty-datagrams" && argc == 4) emptyDatagrams(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "count-listening") countListening();
  if (mode == "activated-spawns-child" && argc == 6) {
    activatedSpawnsChild(argv[2], argv[3], static_cast<uid_t>(std::atol(argv[4])), static_cast<gid_t>(std::atol(argv[5])));
  }
  // Started by a host as an XPC service: no arguments of its own.
  if (argc == 1) service();
  std::fprintf(stderr, "usage: xpc_test_peer serve-mach|serve-mach-activated|broker|discover-and-call|call-mach|host DIR NAME, or an attack\n");
  return usage;
}
