#pragma once

namespace shelfctl {

// Which sidebar list an operation works on.
enum class SidebarListType {
  favorites,
  locations,
};

} // namespace shelfctl
