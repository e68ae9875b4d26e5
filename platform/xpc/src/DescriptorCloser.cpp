#include "DescriptorCloser.h"

#include "support/Immortal.h"

#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace xpc::detail {

namespace {

void closeWithoutLinger(UniqueFd fd) {
  // Without a linger time a socket's close returns at once; a sender that still holds the
  // socket may set one again meanwhile, which then costs only this thread's time.
  linger off{0, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  fd.reset();
}

// Reads what waits in our connection socket's queue and closes the descriptors in it.
void drain(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  // A listening socket may be shared with its launcher: shutting it down would end it there too.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) return;
  ::shutdown(fd, SHUT_RDWR); // nothing new arrives meanwhile
  char byte;
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * 253)];
  for (;;) {
    iovec iov{&byte, 1};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t count = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 || (count == 0 && message.msg_controllen == 0)) return;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      std::size_t received = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < received; ++i) {
        int descriptor;
        std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
        closeWithoutLinger(UniqueFd(descriptor));
      }
    }
  }
}

class Closer {
public:
  Closer() { std::thread([this] { run(); }).detach(); }

  void add(UniqueFd fd, bool isConnection) {
    {
      std::lock_guard lock(mutex_);
      pending_.emplace_back(std::move(fd), isConnection);
    }
    wake_.notify_one();
  }

private:
  [[noreturn]] void run() {
    for (;;) {
      std::pair<UniqueFd, bool> next;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !pending_.empty(); });
        next = std::move(pending_.front());
        pending_.pop_front();
      }
      if (next.second) drain(next.first.get());
      closeWithoutLinger(std::move(next.first));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<UniqueFd, bool>> pending_;
};

Closer& closer() {
  static support::Immortal<Closer> instance;
  return instance.get();
}

} // namespace

void closeReceived(UniqueFd fd) noexcept {
  if (!fd) return;
  try {
    closer().add(std::move(fd), false);
  } catch (...) {
    // Out of memory: the descriptor closes here, which beats leaking it.
  }
}

void closeConnectionSocket(UniqueFd fd, bool takeQueued) noexcept {
  if (!fd) return;
  try {
    closer().add(std::move(fd), takeQueued);
  } catch (...) {
  }
}

} // namespace xpc::detail
