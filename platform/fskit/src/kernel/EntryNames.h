#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fskit::kernel {

// The node the kernel was last given for a name in a directory, for as long as
// the kernel itself trusts that entry: a request that names it again (unlink,
// rmdir, the source of a rename) needs no lookup of its own to find the item.
// Node ids are never reused within a session, so an entry whose node the kernel
// has forgotten meanwhile is simply not found in the node table.
class EntryNames {
public:
  using Clock = std::chrono::steady_clock;

  void remember(std::uint64_t directory, std::string_view name, std::uint64_t node, Clock::time_point until);
  std::optional<std::uint64_t> find(std::uint64_t directory, std::string_view name) const;
  void forget(std::uint64_t directory, std::string_view name);

private:
  struct Entry {
    std::uint64_t node = 0;
    Clock::time_point until;
  };
  using Key = std::pair<std::uint64_t, std::string>;
  mutable std::mutex lock_;
  std::map<Key, Entry, std::less<>> entries_;
  std::size_t sinceSweep_ = 0;
};

} // namespace fskit::kernel
