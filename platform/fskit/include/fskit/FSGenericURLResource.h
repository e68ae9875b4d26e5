#pragma once

#include "fskit/FSResource.h"
#include "fskit/URL.h"

#include <memory>

namespace fskit {

// A resource named only by a URL; FSKit neither opens nor reads it.
class FSGenericURLResource : public FSResource {
public:
  explicit FSGenericURLResource(URL url) : url_(std::move(url)) {}

  const URL& url() const noexcept { return url_; }

private:
  URL url_;
};

} // namespace fskit
