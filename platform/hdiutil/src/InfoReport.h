#pragma once

#include "LoopDevice.h"

#include <string>
#include <vector>

namespace hdiutil {

// The property-list report of "info -plist".
class InfoReport {
public:
  static std::string xml(const std::vector<AttachedImage>& images);
};

} // namespace hdiutil
