#pragma once

#include "fskit/Data.h"
#include "fskit/FSFileName.h"
#include "fskit/FSItem.h"
#include "fskit/FSSetXattrPolicy.h"
#include "fskit/Reply.h"

#include <optional>
#include <vector>

namespace fskit {

// Extended attributes of items.
class FSVolumeXattrOperations {
public:
  virtual ~FSVolumeXattrOperations() = default;

  virtual bool isXattrOperationsInhibited() const { return false; }

  virtual void xattrs(FSItemRef item, Reply<std::vector<FSFileNameRef>> reply) = 0;
  virtual void xattr(FSFileNameRef name, FSItemRef item, Reply<Data> reply) = 0;
  // `value` is absent for a removal (policy remove) and may be absent otherwise.
  virtual void setXattr(FSFileNameRef name, std::optional<Data> value, FSItemRef item, FSSetXattrPolicy policy,
                        Reply<> reply) = 0;
};

} // namespace fskit
