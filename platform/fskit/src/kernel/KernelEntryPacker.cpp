#include "KernelEntryPacker.h"
#include "KernelRecords.h"

#include <cstring>

namespace fskit::kernel {

namespace {
// The kernel refuses longer names in a listing.
constexpr std::size_t maximumNameLength = 1024;
} // namespace

std::size_t KernelEntryPacker::recordSize(std::size_t length, bool plus) {
  return FUSE_DIRENT_ALIGN((plus ? FUSE_NAME_OFFSET_DIRENTPLUS : FUSE_NAME_OFFSET) + length);
}

bool KernelEntryPacker::packEntry(const FSFileNameRef& name, FSItemType itemType, FSItemID itemID,
                                  FSDirectoryCookie nextCookie, const std::shared_ptr<FSItemAttributes>& attributes) {
  std::string_view text;
  if (name) text = std::string_view(reinterpret_cast<const char*>(name->data().data()), name->data().size());
  bool skipped = text.empty() || text == "." || text == ".." || text.size() > maximumNameLength ||
                 text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos;
  if (!skipped) {
    std::size_t size = recordSize(text.size(), plus_);
    if (used_ + size > capacity_) {
      full_ = true;
      return false;
    }
    used_ += size;
  }
  entries_.push_back(Entry{name, itemType, itemID, nextCookie, attributes, skipped});
  return true;
}

} // namespace fskit::kernel
