#pragma once

#include "fskit/Error.h"

#include <functional>
#include <optional>

namespace fskit {

// How FSKit completes an asynchronous operation: the callee calls the handler
// exactly once, from any thread, with the results and no error, or with empty
// results (null references, zero values) and the error.
template <class... Results> using Reply = std::function<void(Results..., std::optional<Error>)>;

} // namespace fskit
