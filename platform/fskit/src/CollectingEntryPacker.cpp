/*
 * Gathers enumerated directory entries under one lock until the capacity is reached, then refuses
 * more; the getters return copies, so they can be read during an enumeration.
 */
#include "fskit/CollectingEntryPacker.h"

namespace fskit {

bool CollectingEntryPacker::packEntry(const FSFileNameRef& name, FSItemType itemType, FSItemID itemID,
                                      FSDirectoryCookie nextCookie,
                                      const std::shared_ptr<FSItemAttributes>& attributes) {
  std::lock_guard guard(lock_);
  ++offered_;
  // The refused entry was already counted: with capacity 2, three offers leave two entries and
  // offered_ 3.
  if (entries_.size() >= capacity_) return false;
  entries_.push_back({name, itemType, itemID, nextCookie, attributes});
  return true;
}

std::vector<CollectingEntryPacker::Entry> CollectingEntryPacker::entries() const {
  std::lock_guard guard(lock_);
  return entries_;
}

std::size_t CollectingEntryPacker::offered() const {
  std::lock_guard guard(lock_);
  return offered_;
}

} // namespace fskit
