#pragma once

#include "fskit/FSItemAttributes.h"
#include "fskit/FSItemID.h"

namespace ZVFSModule {

// The attributes object of an Item. Its file identifier is the item's
// identifier for good: folding a FUSE record into it never changes it, so a
// peer that reports an inode number other than the node id it gave the item
// cannot make later requests go to another node.
class ItemAttributes final : public fskit::FSItemAttributes {
public:
  explicit ItemAttributes(fskit::FSItemID identifier) : identifier_(identifier) {}

  fskit::FSItemID identifier() const noexcept { return identifier_; }

private:
  fskit::FSItemID identifier_;
};

} // namespace ZVFSModule
