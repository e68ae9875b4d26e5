// Descriptors of the kinds a peer can pass with an XPC frame, and a check
// that none is left open after a frame is gone.
#pragma once

#include "support/UniqueFd.h"

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace fuzz {

// count descriptors; kinds picks each one's kind two bits at a time: a pipe
// end, a memory file, an event counter, or a packet socket (the only kind an
// endpoint may be).
inline std::vector<int> makeDescriptors(unsigned count, std::uint32_t kinds) {
  std::vector<int> fds;
  for (unsigned i = 0; i < count; ++i, kinds >>= 2) {
    int fd = -1;
    switch (kinds & 3) {
    case 0: {
      int pipeFds[2];
      if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
      ::close(pipeFds[1]);
      fd = pipeFds[0];
      break;
    }
    case 1: fd = ::memfd_create("fuzz", MFD_CLOEXEC); break;
    case 2: fd = ::eventfd(0, EFD_CLOEXEC); break;
    default: {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
      ::close(pair[1]);
      fd = pair[0];
      break;
    }
    }
    if (fd < 0) std::abort();
    fds.push_back(fd);
  }
  return fds;
}

// Open descriptors of this process; the targets open none on other threads.
inline std::size_t openDescriptorCount() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) std::abort();
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1; // the directory's own
}

// A leak is a finding: abort so that the fuzzer keeps the input. Descriptors a
// peer sent are closed on the XPC stand-in's closer thread, so a count that is
// still high gets a moment to settle before it counts as a leak.
inline void expectNoLeak(std::size_t before) {
  for (int attempt = 0; attempt < 200 && openDescriptorCount() != before; ++attempt) {
    ::usleep(10 * 1000);
  }
  if (openDescriptorCount() != before) {
    static const char message[] = "descriptor leaked\n";
    (void)!::write(2, message, sizeof message - 1);
    std::abort();
  }
}

} // namespace fuzz
