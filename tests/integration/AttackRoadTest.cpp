// Local attackers against an installed private world: users of their own, with their own
// volumes, try to stall or exhaust root's services for everyone else.
#include "RoadTest.h"

#include "Common/LaunchServiceParameters.h"

#include "../xpc/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;

const char* const kStuckFlushProgram = STUCK_FLUSH_FS_PATH;

// The services' sockets in the world's service directory.
std::vector<std::string> serviceNames() {
  return {ZVCommon::LaunchServiceParameters::kDaemonMachService,
          ZVCommon::LaunchServiceParameters::kBrokerMachService, "fskitd"};
}

int connectTo(const fs::path& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One datagram of one byte, carrying `descriptor` unless it is -1. The errno, or 0.
int sendByte(int socket, int descriptor) {
  char byte = 'x';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  }
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1 ? 0 : errno;
}

// Whether a service hangs up, within `bound`, on a fresh connection that sent it nonsense:
// it still closes what it is done with.
bool hangsUpOnNonsense(const fs::path& socketPath, std::chrono::milliseconds bound) {
  int fd = connectTo(socketPath);
  if (fd < 0 || sendByte(fd, -1) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  bool hungUp = false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!hungUp && std::chrono::steady_clock::now() < deadline) {
    pollfd state{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&state, 1, 100) == 1) {
      char buffer[256];
      hungUp = (state.revents & (POLLHUP | POLLRDHUP)) != 0 || ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0;
    }
  }
  ::close(fd);
  return hungUp;
}

// A loopback TCP connection whose send buffer is full and whose peer never reads, with a
// linger time of `seconds`: the last close of it waits that long. -1 if it cannot be made.
int lingeringSocket(int listening, int seconds) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  ::fcntl(socket, F_SETFL, O_NONBLOCK);
  std::vector<char> data(65536, 'x');
  while (::send(socket, data.data(), data.size(), MSG_NOSIGNAL) > 0) {
  }
  linger longLinger{1, seconds};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &longLinger, sizeof longLinger);
  return socket;
}

class AttackRoad : public RoadTest {
protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(attacker_.valid()) << "cannot create the attacker's account";
  }
  void TearDown() override {
    endAttack();
    RoadTest::TearDown();
  }
  ExampleProcess::User attacker() const { return {attacker_.uid(), attacker_.gid()}; }

  // Forks a process of the attacker's that runs `work` (0 once done, else the status it
  // exits with), tells the test, and then holds what it made until it is killed. Whether it
  // was done within 30 s.
  bool attack(const std::function<int()>& work) {
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) return false;
    attackerPid_ = ::fork();
    if (attackerPid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(attacker_.gid()) != 0 || ::setuid(attacker_.uid()) != 0) ::_exit(1);
      if (int failed = work()) ::_exit(failed);
      char done = 1;
      if (::write(said[1], &done, 1) != 1) ::_exit(100);
      for (;;) ::pause();
    }
    ::close(said[1]);
    pollfd ready{said[0], POLLIN, 0};
    char done = 0;
    const bool worked = attackerPid_ > 0 && ::poll(&ready, 1, 30000) == 1 && ::read(said[0], &done, 1) == 1;
    ::close(said[0]);
    return worked;
  }
  // Kills the attacking process; its wait status.
  int endAttack() {
    int status = 0;
    if (attackerPid_ <= 0) return status;
    ::kill(attackerPid_, SIGKILL);
    ::waitpid(attackerPid_, &status, 0);
    attackerPid_ = -1;
    return status;
  }

  xpctest::TestAccount attacker_{xpctest::TestAccount::Kind::user, "attacker"};
  pid_t attackerPid_ = -1;
};

// A user opens a file of their own volume whose file system never answers a flush, and hands
// the descriptor to every service. Whoever closes such a descriptor waits for as long as the
// user likes; a service that took it in would stall closing everything after it, keep every
// later connection open and run out of descriptors for everyone. Each still hangs up on the
// next caller at once, and root still mounts.
TEST_F(AttackRoad, ADescriptorWhoseCloseNeverEndsStallsNoService) {
  const fs::path stuck = world_->volumes() / "stuck";
  ExampleProcess& fileSystem = start(kStuckFlushProgram, {"-f", stuck.string()}, attacker());
  ASSERT_TRUE(eventually([&] { return isMounted(stuck); }, kMountBound)) << fileSystem.errors();
  ASSERT_TRUE(eventually([&] { return mountPrograms().empty(); }, kMountBound));

  // Holds everything until killed; its own close of the file would wait too.
  const bool handedOver = attack([&] {
    const int file = ::open((stuck / "file").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return 2;
    for (const std::string& name : serviceNames()) {
      const int connection = connectTo(world_->mach() / name);
      if (connection < 0) return 3;
      // Refused at the socket is as good as taken in and dropped.
      if (int error = sendByte(connection, file); error != 0 && error != EPERM) return 4;
    }
    return 0;
  });

  if (handedOver) {
    // Whatever the services do with the descriptors, they have had the time to do it.
    std::this_thread::sleep_for(1s);
    for (const std::string& name : serviceNames())
      EXPECT_TRUE(hangsUpOnNonsense(world_->mach() / name, 10s)) << name << " no longer closes its connections";
    const fs::path rootsOwn = world_->volumes() / "roots-own";
    ExampleProcess& hello = mount(kHello, rootsOwn);
    EXPECT_EQ(readFile(rootsOwn / "hello"), "Hello, world!\n");
    hello.signal(SIGTERM);
    EXPECT_TRUE(hello.wait(kEndBound)) << "root's volume did not end";
  }

  // The file system goes first: a flush waiting on it then fails, and the sender can end.
  fileSystem.signal(SIGKILL);
  fileSystem.wait(kEndBound);
  const int status = endAttack();
  ASSERT_TRUE(handedOver) << "the attacker could not hand its descriptor over (status " << status << ")";
  ::umount2(stuck.c_str(), MNT_DETACH);
  expectNothingLeft();
}

// The services start on demand: a user may connect before a service first runs, while only
// zvlaunchd holds its socket. What they send then, a socket whose last close lingers for
// minutes, must not stall the service once it starts and turns them away.
TEST_F(AttackRoad, DescriptorsSentBeforeAServiceFirstRanStallNothing) {
  const bool handedOver = attack([&] {
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int small = 4096;
    ::setsockopt(listening, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listening, 8) != 0)
      return 2;
    for (const std::string& name : serviceNames()) {
      const int connection = connectTo(world_->mach() / name);
      const int stuck = lingeringSocket(listening, 600);
      if (connection < 0 || stuck < 0) return 3;
      // Sent, the service holds the last reference; refused at the socket, ours stays open.
      if (int error = sendByte(connection, stuck); error == 0) ::close(stuck);
      else if (error != EPERM) return 4;
      // Nonsense for a refused attempt: the connection is turned away all the same.
      if (int error = sendByte(connection, -1); error != 0 && error != EPIPE && error != ECONNRESET) return 5;
    }
    return 0;
  });

  if (handedOver) {
    // The services start, take the connections and turn them away.
    std::this_thread::sleep_for(2s);
    for (const std::string& name : serviceNames())
      EXPECT_TRUE(hangsUpOnNonsense(world_->mach() / name, 10s)) << name << " no longer closes its connections";
  }
  const int status = endAttack();
  ASSERT_TRUE(handedOver) << "the attacker could not send its sockets (status " << status << ")";
}

} // namespace
} // namespace roadtest
