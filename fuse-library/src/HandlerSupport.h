// Small pieces every request handler shares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "PageSize.h"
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

// The largest extended attribute the module lets FSKit hand it: a size of
// 25 bits. A GETXATTR or LISTXATTR never asks the file system for more.
inline constexpr size_t kXattrSizeMax = (size_t{1} << 25) - 1;

// The most a READ, READDIR or READDIRPLUS hands the file system: the
// negotiated max_read, else the receive buffer (never below the one the
// session started with, so the module's 1 MiB reads stay whole). The peer's
// size is a wish, not an allocation size.
inline size_t readSizeLimit(fuse_request *req)
{
	fuse_lowlevel_session *se = req->se;
	if (se->conn().max_read)
		return se->conn().max_read;
	const size_t initial = pageSize() * 256 + 4096;
	return std::max<size_t>(se->bufsize.load(), initial);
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
