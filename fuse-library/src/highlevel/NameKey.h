// The key a name is found by: two spellings that differ only in Unicode
// composition get one key.
#pragma once

#include <string>
#include <string_view>

struct UNormalizer2;

namespace orvelfs3 {

// The decomposed (NFD) form of a UTF-8 name. A name that is not valid UTF-8
// keys by its own bytes, so it stays reachable; no valid name's key can equal
// it, since every key of a valid name is valid UTF-8.
std::string nameKey(const UNormalizer2 *nfd, std::string_view name);

// The process's NFD normaliser; null (with the reason logged) when ICU has
// none.
const UNormalizer2 *nfdNormalizer();

} // namespace orvelfs3
