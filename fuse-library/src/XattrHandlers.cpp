// Handlers of the extended-attribute requests.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "HandlerSupport.h"
#include "Handlers.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {

namespace {

using DarwinSetxattr = void (*)(fuse_req_t, fuse_ino_t, const char *, const char *, size_t, int, uint32_t);
using DarwinGetxattr = void (*)(fuse_req_t, fuse_ino_t, const char *, size_t, uint32_t);

// The resource fork lives in an extended attribute only on Darwin.
bool isResourceFork(const char *name)
{
	return std::strcmp(name, "com.apple.ResourceFork") == 0;
}

} // namespace

// The module's 16-byte SETXATTR record comes from a 7.19 peer; every other
// peer sends the 8-byte one (the extended form is never offered in INIT).
void doSetxattr(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	fuse_lowlevel_session *se = req->se;
	const bool longForm = se->peerUsesModuleRecords();
	const auto in = body.record<fuse_setxattr_in>();
	// The long record begins with the same 8 bytes as the short one, so this prefix is required of
	// either peer; the long form needs its full 16 bytes as well.
	const auto shortIn = body.bytes(0, FUSE_COMPAT_SETXATTR_IN_SIZE);
	if (!shortIn || (longForm && !in))
		return replyShortBody(req);
	// Zeroed first, so the fields the short record lacks read as 0.
	fuse_setxattr_in rec{};
	std::memcpy(&rec, shortIn, FUSE_COMPAT_SETXATTR_IN_SIZE);
	if (longForm)
		rec = *in;
	size_t valueAt = 0;
	// The name follows whichever record was sent, at offset 16 or 8. Choosing the wrong form would
	// read record bytes as the name. The call also sets valueAt, where the value begins.
	const char *name = body.name(longForm ? sizeof(fuse_setxattr_in) : FUSE_COMPAT_SETXATTR_IN_SIZE, &valueAt);
	const char *value = name ? body.bytes(valueAt, rec.size) : nullptr;
	if (!value)
		return replyShortBody(req);
	if (se->darwinExtensions()) {
		if (!se->op.setxattr)
			return static_cast<void>(replyErrorRaw(req, ENOSYS));
		// The Darwin callback shares the setxattr slot but takes a position as well, so the
		// pointer is cast to that signature before the call. A short record has no position and
		// passes 0.
		asDarwin<DarwinSetxattr>(se->op.setxattr)(req, nodeid, name, value, rec.size,
								  static_cast<int>(rec.flags),
								  longForm ? rec.position : 0);
		return;
	}
	// Tested before the callback, so this name gets ENOTSUP even from a file system without
	// setxattr.
	if (isResourceFork(name))
		return static_cast<void>(replyErrorRaw(req, ENOTSUP));
	if (!se->op.setxattr)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	se->op.setxattr(req, nodeid, name, value, rec.size, static_cast<int>(rec.flags));
}

// Every peer sends the 16-byte GETXATTR record; its position is Darwin's.
void doGetxattr(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	fuse_lowlevel_session *se = req->se;
	const auto in = body.record<fuse_getxattr_in>();
	const char *name = in ? body.name(sizeof(fuse_getxattr_in)) : nullptr;
	if (!name)
		return replyShortBody(req);
	// The peer picks this number and a handler may allocate a buffer of that size, so it is
	// capped. A 0 stays 0 and asks for the length only.
	const size_t size = std::min<size_t>(in->size, kXattrSizeMax);
	if (se->darwinExtensions()) {
		if (!se->op.getxattr)
			return static_cast<void>(replyErrorRaw(req, ENOSYS));
		asDarwin<DarwinGetxattr>(se->op.getxattr)(req, nodeid, name, size, in->position);
		return;
	}
	if (isResourceFork(name))
		return static_cast<void>(replyErrorRaw(req, ENOTSUP));
	if (!se->op.getxattr)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	se->op.getxattr(req, nodeid, name, size);
}

void doListxattr(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	// The body is read as one leading 32-bit size; there is no name to parse.
	const auto size = body.record<uint32_t>();
	if (!size)
		return replyShortBody(req);
	if (!req->se->op.listxattr)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	req->se->op.listxattr(req, nodeid, std::min<size_t>(*size, kXattrSizeMax));
}

void doRemovexattr(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	// No record precedes the name here, so it is read from offset 0.
	const char *name = body.name(0);
	if (!name)
		return replyShortBody(req);
	if (!req->se->op.removexattr)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	req->se->op.removexattr(req, nodeid, name);
}

} // namespace orvelfs3
