#pragma once

#include "support/Immortal.h"

#include <string>
#include <string_view>

namespace ZVXPC {

namespace detail {
std::string readableTypeName(std::string_view signature);
}

// The qualified name of T, dotted and without the library's namespace
// ("XPCProtocol.DeactivateDevice.Error"), for error texts.
template <class T> const std::string& typeName() {
  static support::Immortal<const std::string> name(detail::readableTypeName(__PRETTY_FUNCTION__));
  return name.get();
}

} // namespace ZVXPC
