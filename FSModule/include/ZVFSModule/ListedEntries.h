#pragma once

#include "ZVChannel/fuse_wire.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ZVFSModule {

// The entries a listing with attributes looked up in one directory, kept for the
// lookups of the same names that follow it (the kernel host makes a node of every
// such entry). Each keeps the one lookup the file system counted for it: taking it
// hands that lookup on; an entry that is dropped or outlives the file system's own
// validity of it must be forgotten by whoever took it out.
class ListedEntries {
public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    fuse_entry_out entry;
    Clock::time_point until;           // the name's validity
    Clock::time_point attributesUntil; // its attributes' validity
  };

  // Keeps an entry under `name`; an entry it replaces comes back to be forgotten.
  std::optional<fuse_entry_out> keep(std::string name, const Entry& entry);
  // The entry kept under `name` while it is still valid; an expired one goes to `stale`.
  std::optional<Entry> take(const std::string& name, std::vector<fuse_entry_out>& stale);
  // The entry kept under `name` while its attributes are still valid, left in place.
  std::optional<Entry> find(const std::string& name);
  // Takes out the entry under `name`, valid or not.
  std::optional<fuse_entry_out> drop(const std::string& name);
  // Takes out every expired entry, or every entry with `all`.
  std::vector<fuse_entry_out> expire(bool all = false);

private:
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

} // namespace ZVFSModule
