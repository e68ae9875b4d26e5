/*
 * Builds errors from a domain, a code and a text, and turns POSIX numbers into them.
 */
#include "fskit/Error.h"

#include <fmt/format.h>

#include <system_error>

namespace fskit {

Error::Error(std::string domain, std::int64_t code, std::string description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {
  // Reads the member domain_, because the parameter was moved from above.
  if (description_.empty()) description_ = fmt::format("{} error {}", domain_, code_);
}

// For code 2 the text is "No such file or directory (POSIX error 2)".
Error fs_errorForPOSIXError(int code) {
  return Error(std::string(Error::posixDomain), code,
               fmt::format("{} (POSIX error {})", std::generic_category().message(code), code));
}

} // namespace fskit
