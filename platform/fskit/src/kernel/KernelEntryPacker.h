#pragma once

#include "fskit/FSDirectoryEntryPacker.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace fskit::kernel {

// Takes a volume's directory entries as long as their kernel records fit in
// the size the kernel asked for. Entries the kernel cannot take (".", "..",
// empty names, names with a slash or a zero byte, or longer than it allows)
// are kept as skipped, so their cookies still count.
class KernelEntryPacker final : public FSDirectoryEntryPacker {
public:
  struct Entry {
    FSFileNameRef name;
    FSItemType itemType;
    FSItemID itemID;
    FSDirectoryCookie nextCookie;
    std::shared_ptr<FSItemAttributes> attributes;
    bool skipped;
  };

  KernelEntryPacker(std::size_t capacity, bool plus) : capacity_(capacity), plus_(plus) {}

  bool packEntry(const FSFileNameRef& name, FSItemType itemType, FSItemID itemID, FSDirectoryCookie nextCookie,
                 const std::shared_ptr<FSItemAttributes>& attributes) override;

  // The size of one kernel record for a name of `length` bytes.
  static std::size_t recordSize(std::size_t length, bool plus);

  std::vector<Entry>& entries() { return entries_; }
  // Whether an entry did not fit: the enumeration stopped there, not at the end.
  bool full() const { return full_; }

private:
  std::size_t capacity_;
  bool plus_;
  std::size_t used_ = 0;
  bool full_ = false;
  std::vector<Entry> entries_;
};

} // namespace fskit::kernel
