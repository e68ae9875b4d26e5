/*
 * Logs the message with the caller's source position at error level, then aborts the process.
 */
#include "FatalError.h"

#include <cstdlib>

#include "orvelfs3/fuse_log.h"

namespace orvelfs3 {

void fatalError(const char *message, std::source_location where)
{
	fuse_log(FUSE_LOG_ERR, "fuse: fatal error: %s (%s:%u)\n", message, where.file_name(),
		 static_cast<unsigned>(where.line()));
	std::abort();
}

} // namespace orvelfs3
