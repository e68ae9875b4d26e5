/*
 * Compares two names by their NFD form through ICU, after a byte comparison that settles the
 * common case without any conversion. An ICU failure counts as no match.
 */
#include "shelfctl/CanonicalEquivalence.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace shelfctl {
namespace {

bool isValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past the sequence and sets c negative when it is malformed.
    U8_NEXT(bytes, i, length, c);
    if (c < 0)
      return false;
  }
  return true;
}

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

} // namespace

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  if (a == b)
    return true;
  // ICU would turn malformed bytes into U+FFFD and let different names match.
  if (!isValidUTF8(a) || !isValidUTF8(b))
    return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status))
    return false;
  // NFD splits a composed é (U+00E9) into e and U+0301, the form a decomposed name already has.
  auto left = nfd->normalize(unicode(a), status);
  auto right = nfd->normalize(unicode(b), status);
  // ICU calls do nothing once status holds a failure, so this one test covers both normalizations.
  return U_SUCCESS(status) && left == right;
}

} // namespace shelfctl
