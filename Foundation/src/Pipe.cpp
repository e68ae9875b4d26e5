/*
 * Makes a close-on-exec pipe and reads it to the end in a coroutine that suspends while the pipe
 * is empty, so no thread is blocked. The end is seen only when all copies of the writing end are
 * closed, the parent's own included.
 */
#include "ZVFoundation/Pipe.h"

#include "concurrency/Reactor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ZVFoundation {

Pipe::Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  read_ = UniqueFd(fds[0]);
  write_ = UniqueFd(fds[1]);
  // Only our end is non-blocking; the child keeps an ordinary blocking descriptor.
  int flags = ::fcntl(read_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "fcntl");
}

concurrency::Task<Data> Pipe::readToEnd() {
  Data data;
  unsigned char buffer[65536];
  for (;;) {
    ssize_t count = ::read(read_.get(), buffer, sizeof buffer);
    if (count > 0) {
      data.insert(data.end(), buffer, buffer + count);
      continue;
    }
    if (count == 0) co_return data;
    if (errno == EINTR) continue;
    // EAGAIN means empty but still open for writing, so the loop waits and reads again.
    if (errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "read");
    auto readable = concurrency::waitReadable(read_.get());
    co_await std::move(readable);
  }
}

} // namespace ZVFoundation
