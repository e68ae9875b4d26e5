#pragma once

#include <string_view>

namespace shelfctl {

// Whether two UTF-8 texts are canonically equivalent (the same after NFD), so
// that a name typed in composed form matches one stored decomposed. Case
// matters. Texts that are not valid UTF-8 match only byte for byte.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

} // namespace shelfctl
