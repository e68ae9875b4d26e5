#pragma once

#include "fskit/Error.h"

#include <cstdint>

namespace fskit {

// FSKit's own error codes, in Error::fskitDomain.
enum class FSErrorCode : std::int64_t {
  moduleLoadFailed = 4500,
  resourceUnrecognized = 4501,
  resourceDamaged = 4502,
  resourceUnusable = 4503,
  statusOperationInProgress = 4504,
  statusOperationPaused = 4505,
  invalidDirectoryCookie = 4506,
};

// An FSKit error with that code and no user information.
Error makeFSError(FSErrorCode code);

} // namespace fskit
