#pragma once

#include "fskit/FSDirectoryEntryPacker.h"

#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

namespace fskit {

// A packer that keeps the entries it takes, up to a number of entries; the
// in-process host's stand-in for FSKit's buffer of directory entries.
class CollectingEntryPacker final : public FSDirectoryEntryPacker {
public:
  struct Entry {
    FSFileNameRef name;
    FSItemType itemType;
    FSItemID itemID;
    FSDirectoryCookie nextCookie;
    std::shared_ptr<FSItemAttributes> attributes;
  };

  explicit CollectingEntryPacker(std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity) {}

  bool packEntry(const FSFileNameRef& name, FSItemType itemType, FSItemID itemID, FSDirectoryCookie nextCookie,
                 const std::shared_ptr<FSItemAttributes>& attributes) override;

  std::vector<Entry> entries() const;
  // Calls of packEntry, refused ones included.
  std::size_t offered() const;

private:
  mutable std::mutex lock_;
  std::size_t capacity_;
  std::size_t offered_ = 0;
  std::vector<Entry> entries_;
};

} // namespace fskit
