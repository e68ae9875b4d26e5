/*
 * Hands the message about a misused continuation to fatalError.
 */
#include "concurrency/Continuation.h"

#include "log/FatalError.h"

namespace concurrency::detail {

void continuationMisuse(const char* what) { fatalError(what); }

} // namespace concurrency::detail
