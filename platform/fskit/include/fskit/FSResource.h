#pragma once

#include <memory>

namespace fskit {

// Something FSKit can probe and load a file system from. The kinds are
// subclasses; a file system tells them apart with dynamic_cast.
class FSResource {
public:
  virtual ~FSResource() = default;

protected:
  FSResource() = default;
  FSResource(const FSResource&) = delete;
  FSResource& operator=(const FSResource&) = delete;
};

using FSResourceRef = std::shared_ptr<FSResource>;

} // namespace fskit
