#pragma once

#include "fskit/FSDirectoryCookie.h"
#include "fskit/FSItem.h"
#include "fskit/FSVolumeOpenModes.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace fskit::kernel {

// One open of a file or directory by the kernel (its fh).
struct OpenHandle {
  std::uint64_t nodeid = 0;
  FSItemRef item;
  FSVolumeOpenModes modes = 0;
  bool directory = false;
  // A hold of a replaced file (KernelSession::holdReplaced): the directory it was removed
  // from, where the volume may keep it under a hidden name until it is closed, and its number.
  std::uint64_t heldIn = 0;
  std::uint64_t heldNumber = 0;
  // What waits for a hold being closed: the reclaim of its item (under handlesLock_).
  std::function<void()> afterClose;

  // A directory listing: the kernel's offset i resumes at positions[i]
  // (offsets 0 and 1 are "." and ".."), so any cookie of the volume,
  // 0 included, stays usable, and the verifier the volume returned last.
  std::mutex listing;
  std::vector<FSDirectoryCookie> positions{FSDirectoryCookieInitial, FSDirectoryCookieInitial,
                                           FSDirectoryCookieInitial};
  FSDirectoryVerifier verifier = FSDirectoryVerifierInitial;
  // The offset after the last entry, once the volume's enumeration ran out
  // of entries before the kernel's buffer was full (0: not reached).
  std::uint64_t end = 0;
  // The numbers of held files the listing leaves out (KernelSession::heldIn).
  std::vector<std::uint64_t> leftOut;
};

} // namespace fskit::kernel
