// The one sender every reply and notification goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "orvelfs3/fuse_lowlevel.h"

struct fuse_channel;

namespace orvelfs3 {

// Prefixes the reply header in iov[0] and writes all count regions in full
// on ch (or the session's descriptor). A write that stops part-way ends the
// session, since the peer's framing is lost.
int sendMessage(fuse_lowlevel_session *se, fuse_channel *ch, uint64_t unique, int error, struct iovec *iov,
		int count);

// A reply to req without finishing it; error must lie in -999..0.
int sendReply(fuse_request *req, int error, struct iovec *iov, int count);

// Bare reply with -err, then the request is finished.
int replyErrorRaw(fuse_request *req, int err);

// Success reply with one body region, then the request is finished.
int replyOk(fuse_request *req, const void *body, size_t size);

// A notification (unique 0, the code in the error field).
int sendNotify(fuse_lowlevel_session *se, int code, struct iovec *iov, int count);

// A bare error reply for a request that has no request object.
void replyWithoutRequest(fuse_lowlevel_session *se, fuse_channel *ch, uint64_t unique, int error);

} // namespace orvelfs3
