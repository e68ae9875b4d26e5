#pragma once

#include <string>
#include <string_view>

namespace shelfctl {

// Expands a leading "~" (the user's home) or "~name" (that user's home); a path
// without one, or naming an unknown user, comes back unchanged.
std::string expandingTildeInPath(std::string_view path);

} // namespace shelfctl
