/*
 * Turns an FSErrorCode into an Error whose code is the enumerator's numeric value.
 */
#include "fskit/FSErrorCode.h"

#include <fmt/format.h>

namespace fskit {

Error makeFSError(FSErrorCode code) {
  auto value = static_cast<std::int64_t>(code);
  return Error(std::string(Error::fskitDomain), value, fmt::format("FSKit error {}", value));
}

} // namespace fskit
