#pragma once

#include <cstdint>

namespace fskit {

// Where a directory listing resumes; the volume hands one out with each entry.
using FSDirectoryCookie = std::uint64_t;
inline constexpr FSDirectoryCookie FSDirectoryCookieInitial = 0;

// A directory's version as the volume reports it between listings.
using FSDirectoryVerifier = std::uint64_t;
inline constexpr FSDirectoryVerifier FSDirectoryVerifierInitial = 0;

} // namespace fskit
