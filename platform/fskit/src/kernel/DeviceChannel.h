#pragma once

#include "support/UniqueFd.h"

#include <sys/uio.h>

#include <shared_mutex>

namespace fskit::kernel {

// One descriptor of a FUSE connection: the session's own or a clone. The kernel
// takes the reply to a request only on the descriptor the request was read
// from, so each request keeps its channel. Writes from any thread run side by
// side; close() waits for the writes in progress, and a reply that comes after
// it is dropped instead of reaching a descriptor number that may be reused.
class DeviceChannel {
public:
  explicit DeviceChannel(support::UniqueFd fd) : fd_(std::move(fd)) {}

  // The descriptor, for reading; only the reader that owns the channel uses it.
  int fd() const noexcept { return fd_.get(); }

  // Writes one whole message; false when it did not reach the kernel (the
  // request was interrupted or aborted, or the channel is closed).
  bool write(const iovec* parts, int count);

  void close();

private:
  std::shared_mutex lock_;
  support::UniqueFd fd_;
};

} // namespace fskit::kernel
