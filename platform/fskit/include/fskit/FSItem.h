#pragma once

#include <memory>
#include <string>

namespace fskit {

// An item of a volume as FSKit holds it. A file system subclasses it; FSKit
// hands the very objects the volume gave it back to the volume's operations.
class FSItem {
public:
  virtual ~FSItem() = default;

  // The platform's description of the object, for log lines.
  virtual std::string debugDescription() const;

protected:
  FSItem() = default;
  FSItem(const FSItem&) = delete;
  FSItem& operator=(const FSItem&) = delete;
};

using FSItemRef = std::shared_ptr<FSItem>;

} // namespace fskit
