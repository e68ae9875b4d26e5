/*
 * Turns a name into a lookup key by way of ICU: UTF-8 to UTF-16, decomposition to NFD, then back
 * to UTF-8. Each conversion helper calls ICU twice, first with no buffer to learn the length, then
 * with a buffer of just that size. If a step fails, nameKey falls back to the name's own bytes.
 */
#include "NameKey.h"

#include <algorithm>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "orvelfs3/fuse_log.h"

namespace orvelfs3 {
namespace {

bool isAscii(std::string_view name)
{
	// Where char is signed, byte 0xC3 is -61 and would pass as below 0x80 without the cast.
	return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool toUtf16(std::string_view name, std::u16string &out)
{
	UErrorCode status = U_ZERO_ERROR;
	int32_t length = 0;
	u_strFromUTF8(nullptr, 0, &length, name.data(), static_cast<int32_t>(name.size()), &status);
	if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
		return false;
	out.resize(static_cast<size_t>(length));
	// The sizing call leaves U_BUFFER_OVERFLOW_ERROR behind, and ICU functions do nothing when
	// handed a failed status, so it must be reset.
	status = U_ZERO_ERROR;
	u_strFromUTF8(out.data(), length, &length, name.data(), static_cast<int32_t>(name.size()), &status);
	// invalid UTF-8 lands here: not an error, the caller keys by the bytes
	return U_SUCCESS(status);
}

bool normalize(const UNormalizer2 *nfd, const std::u16string &in, std::u16string &out)
{
	UErrorCode status = U_ZERO_ERROR;
	const int32_t length = unorm2_normalize(nfd, in.data(), static_cast<int32_t>(in.size()), nullptr, 0, &status);
	if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
		fuse_log(FUSE_LOG_ERR, "fuse: unorm2_normalize failed: %s\n", u_errorName(status));
		return false;
	}
	// Decomposing can lengthen the text: the single unit U+00E9 becomes U+0065 U+0301, so length
	// is 2 for an input of 1.
	out.resize(static_cast<size_t>(length));
	status = U_ZERO_ERROR;
	unorm2_normalize(nfd, in.data(), static_cast<int32_t>(in.size()), out.data(), length, &status);
	if (U_FAILURE(status)) {
		fuse_log(FUSE_LOG_ERR, "fuse: unorm2_normalize failed: %s\n", u_errorName(status));
		return false;
	}
	return true;
}

bool toUtf8(const std::u16string &in, std::string &out)
{
	UErrorCode status = U_ZERO_ERROR;
	int32_t length = 0;
	u_strToUTF8(nullptr, 0, &length, in.data(), static_cast<int32_t>(in.size()), &status);
	if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
		fuse_log(FUSE_LOG_ERR, "fuse: u_strToUTF8 failed: %s\n", u_errorName(status));
		return false;
	}
	out.resize(static_cast<size_t>(length));
	status = U_ZERO_ERROR;
	u_strToUTF8(out.data(), length, &length, in.data(), static_cast<int32_t>(in.size()), &status);
	if (U_FAILURE(status)) {
		fuse_log(FUSE_LOG_ERR, "fuse: u_strToUTF8 failed: %s\n", u_errorName(status));
		return false;
	}
	return true;
}

} // namespace

// An empty name counts as ASCII and returns here, so the helpers never see zero-length input.
std::string nameKey(const UNormalizer2 *nfd, std::string_view name)
{
	// ASCII is its own decomposed form
	if (!nfd || isAscii(name))
		return std::string(name);
	std::u16string wide;
	std::u16string decomposed;
	std::string key;
	if (!toUtf16(name, wide) || !normalize(nfd, wide, decomposed) || !toUtf8(decomposed, key))
		return std::string(name);
	return key;
}

const UNormalizer2 *nfdNormalizer()
{
	UErrorCode status = U_ZERO_ERROR;
	const UNormalizer2 *nfd = unorm2_getNFDInstance(&status);
	if (U_FAILURE(status)) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to create name normalizer: %s\n", u_errorName(status));
		return nullptr;
	}
	// ICU owns this shared instance; callers must not close it.
	return nfd;
}

} // namespace orvelfs3
