// Small pieces every request handler shares.
#pragma once

#include <cstdint>
#include <cstring>

#include "Reply.h"
#include "Request.h"
#include "Session.h"

namespace orvelfs3 {

inline uint32_t peerMinor(const fuse_request *req)
{
	return req->se->conn().proto_minor;
}

inline bool wants(const fuse_request *req, uint64_t cap)
{
	return (req->se->conn().want_ext & cap) != 0;
}

// A body that does not hold what its opcode needs; answered instead of read
// past its end.
inline void replyShortBody(fuse_request *req)
{
	replyErrorRaw(req, EIO);
}

inline fuse_open_info openInfo(uint64_t fh)
{
	fuse_open_info fi;
	std::memset(&fi, 0, sizeof(fi));
	fi.fh = fh;
	return fi;
}

// An operation slot as the Darwin form the file system was built with; the
// slot's declared type is the plain form.
template <class DarwinFn, class Fn> DarwinFn asDarwin(Fn fn)
{
	return reinterpret_cast<DarwinFn>(reinterpret_cast<void (*)()>(fn));
}

} // namespace orvelfs3
