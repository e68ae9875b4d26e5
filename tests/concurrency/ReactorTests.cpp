/*
 * Checks waits on file descriptors with real sockets and child processes. Most tests start a wait,
 * cause the event from the other end (a write, a close, a child's exit) and then check how the
 * wait ended. Several waits can share a descriptor, so completing or cancelling one must leave the
 * others parked.
 */
#include "concurrency/BlockOn.h"
#include "concurrency/CancellationError.h"
#include "concurrency/Reactor.h"
#include "concurrency/Spawn.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace concurrency;

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SocketPair {
  Fd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.fd = fds[0];
    b.fd = fds[1];
  }
};

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A child that exits with `code`, or kills itself with `signal` when non-zero.
pid_t forkChild(int code, int signal) {
  pid_t pid = fork();
  if (pid == 0) {
    if (signal) ::kill(getpid(), signal);
    // _exit() skips the exit handlers and stdio buffers that the child inherited from the test
    // process.
    _exit(code);
  }
  return pid;
}
} // namespace

TEST(Reactor, ReadableAndWritableWaitsOnOneDescriptorRunTogether) {
  SocketPair pair;
  // A reader parks on `a` while a writer waits on the same descriptor.
  auto reader = spawn(waitReadable(pair.a.fd));
  // Nothing has been sent yet, so `a` is writable but not readable and only this wait can end.
  blockOn(waitWritable(pair.a.fd));
  EXPECT_FALSE(reader.isDone());
  ASSERT_EQ(::write(pair.b.fd, "x", 1), 1);
  reader.wait();
  char byte = 0;
  EXPECT_EQ(::read(pair.a.fd, &byte, 1), 1);
}

TEST(Reactor, CancellingOneWaitLeavesTheOtherWaitingOnTheSameDescriptor) {
  SocketPair pair;
  auto first = spawn(waitReadable(pair.a.fd));
  auto second = spawn(waitReadable(pair.a.fd));
  first.cancel();
  EXPECT_THROW(first.wait(), CancellationError);
  EXPECT_FALSE(second.isDone());
  ASSERT_EQ(::write(pair.b.fd, "x", 1), 1);
  EXPECT_NO_THROW(second.wait());
}

TEST(Reactor, HangUpCountsAsReadable) {
  SocketPair pair;
  auto reader = spawn(waitReadable(pair.a.fd));
  ::close(pair.b.fd);
  // Keeps the destructor from closing the number again, which may belong to another descriptor by
  // then.
  pair.b.fd = -1;
  EXPECT_NO_THROW(reader.wait());
}

TEST(Reactor, DescriptorThatCannotBePolledFails) {
  // mkstemp() writes the final name over the Xs, so this has to be an array and not a pointer to a
  // literal.
  char path[] = "/tmp/reactorXXXXXX";
  Fd file{mkstemp(path)};
  ::unlink(path);
  ASSERT_GE(file.fd, 0);
  EXPECT_THROW(blockOn(waitReadable(file.fd)), std::system_error);
}

TEST(Reactor, ProcessExitIsAwaitedAndReaped) {
  struct Case {
    int code, signal;
    ProcessExit expected;
  };
  // Exit code 3 gives {false, 3}; a child killed by SIGKILL gives {true, SIGKILL}, and its code 0
  // is never used.
  for (auto [code, signal, expected] : std::array{Case{0, 0, {false, 0}}, Case{3, 0, {false, 3}},
                                                  Case{0, SIGKILL, {true, SIGKILL}}}) {
    pid_t pid = forkChild(code, signal);
    ASSERT_GT(pid, 0);
    Fd pidfd{pidfdOpen(pid)};
    ASSERT_GE(pidfd.fd, 0);
    auto exit = blockOn(waitForProcessExit(pidfd.fd));
    EXPECT_EQ(exit.signaled, expected.signaled) << code << "/" << signal;
    EXPECT_EQ(exit.status, expected.status) << code << "/" << signal;
    // Reaped: nothing is left to wait for.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  }
}

TEST(Reactor, ProcessExitWaitIgnoresCancellation) {
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  Fd readEnd{release[0]}, writeEnd{release[1]};
  pid_t pid = fork();
  if (pid == 0) {
    // The child stays alive until the test writes a byte, so cancel() comes while there is still
    // an exit to wait for.
    char byte;
    (void)!::read(readEnd.fd, &byte, 1);
    _exit(5);
  }
  Fd pidfd{pidfdOpen(pid)};
  auto waiter = spawn(waitForProcessExit(pidfd.fd));
  waiter.cancel();
  ASSERT_EQ(::write(writeEnd.fd, "x", 1), 1);
  EXPECT_EQ(waiter.wait().status, 5);
}
