#include "Reactor.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using xpc::detail::Reactor;
using xpc::detail::UniqueFd;

// Context switches so far of each thread of this process named `name`, by thread id.
std::map<std::string, long> switchesOf(const std::string& name) {
  std::map<std::string, long> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
    }
    found[task.path().filename()] = total;
  }
  return found;
}

struct Pair {
  UniqueFd ends[2];
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) throw std::runtime_error("socketpair");
    ends[0] = UniqueFd(fds[0]);
    ends[1] = UniqueFd(fds[1]);
  }
};

bool eventually(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A callback that holds the main thread does not hold the other watches (the standby serves
// them), and once the work is done both threads sleep until more comes: an idle process
// never wakes.
TEST(Reactor, StandbyServesWhileTheMainThreadIsHeldAndBothSleepWhenIdle) {
  Reactor& reactor = Reactor::shared();
  Pair holding;
  Pair other;
  std::atomic<bool> released{false};
  std::atomic<bool> holdEnded{false};
  std::atomic<bool> otherServed{false};
  auto drain = [](int fd) {
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  };
  const int holdFd = holding.ends[0].get();
  const int otherFd = other.ends[0].get();
  std::uint64_t holdToken = reactor.add(holdFd, [&, holdFd](std::uint32_t) {
    drain(holdFd);
    if (holdEnded.load()) return;
    // Bounded, so a standby that never steps in fails the test instead of hanging it.
    eventually(released, 10s);
    holdEnded = true;
  });
  std::uint64_t otherToken = reactor.add(otherFd, [&, otherFd](std::uint32_t) {
    drain(otherFd);
    otherServed = true;
    released = true;
  });
  reactor.arm(holdToken, holdFd, EPOLLIN);
  reactor.arm(otherToken, otherFd, EPOLLIN);

  ASSERT_EQ(::send(holding.ends[1].get(), "x", 1, MSG_NOSIGNAL), 1);
  std::this_thread::sleep_for(5ms);
  ASSERT_EQ(::send(other.ends[1].get(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(eventually(otherServed, 5s)) << "the standby served nothing while the main thread was held";
  ASSERT_TRUE(eventually(holdEnded, 15s));

  // Past the standby's last look at a busy main thread.
  std::this_thread::sleep_for(200ms);
  auto before = switchesOf("xpc.reactor");
  auto standbyBefore = switchesOf("xpc.standby");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(standbyBefore.size(), 1u);
  std::this_thread::sleep_for(1s);
  auto after = switchesOf("xpc.reactor");
  auto standbyAfter = switchesOf("xpc.standby");
  EXPECT_LE(after.begin()->second - before.begin()->second, 1) << "the main thread woke while idle";
  EXPECT_LE(standbyAfter.begin()->second - standbyBefore.begin()->second, 1) << "the standby woke while idle";

  reactor.remove(holdToken, holdFd);
  reactor.remove(otherToken, otherFd);
}

} // namespace
