#include "UniqueFd.h"

#include <unistd.h>

namespace sharedfilelist {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool UniqueFd::close() noexcept {
  if (fd_ < 0)
    return true;
  // Linux releases the descriptor even when close fails, so never retry.
  bool ok = ::close(fd_) == 0;
  fd_ = -1;
  return ok;
}

} // namespace sharedfilelist
