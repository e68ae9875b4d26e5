// Notifications, retrieve answers, interrupts and poll handles.
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/ioctl.h>

#include "Alloc.h"
#include "Handlers.h"
#include "PollHandle.h"
#include "Reply.h"
#include "ReplyData.h"
#include "Request.h"
#include "Session.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {

namespace {

// 0 when se may send a notification that needs peer minor minMinor.
int notifyAllowed(fuse_lowlevel_session *se, uint32_t minMinor)
{
	// The order matters: se is checked before it is used, and the version is consulted only once
	// INIT is done, so an early call gets -ENOTCONN rather than -ENOSYS. Callers return any
	// nonzero result unchanged.
	if (!se)
		return -EINVAL;
	if (!se->got_init.load())
		return -ENOTCONN;
	if (se->conn().proto_minor < minMinor)
		return -ENOSYS;
	return 0;
}

int sendInvalEntry(fuse_lowlevel_session *se, fuse_ino_t parent, const char *name, size_t namelen,
		   uint32_t flags)
{
	// The length field on the wire has 32 bits; a longer name would be cut by the cast below.
	if (namelen > UINT32_MAX)
		return -EINVAL;
	fuse_notify_inval_entry_out out{};
	out.parent = parent;
	out.namelen = static_cast<uint32_t>(namelen);
	out.flags = flags;
	static const char nul = '\0';
	// Slot 0 is left for the message header, so the payload starts at 1 while the count passed on
	// includes slot 0.
	iovec iov[4];
	iov[1] = {&out, sizeof(out)};
	iov[2] = {const_cast<char *>(name), namelen};
	// The terminator travels as its own piece because name need not be terminated and namelen does
	// not count it: "foo" with namelen 3 sends 4 bytes of name.
	iov[3] = {const_cast<char *>(&nul), 1};
	return sendNotify(se, FUSE_NOTIFY_INVAL_ENTRY, iov, 4);
}

// Finding and unlinking happen under one lock, so a record goes to a single taker, who then owns
// it and must delete it. Null means the id is unknown or already taken.
RetrieveRecord *takeRetrieve(fuse_lowlevel_session *se, uint64_t unique)
{
	std::lock_guard guard(se->lock);
	// The list is circular with notify_list as its head, so an empty list ends the loop at once.
	for (ListLink *link = se->notify_list.next; link != &se->notify_list; link = link->next) {
		auto *record = static_cast<RetrieveRecord *>(link);
		if (record->notify_unique == unique) {
			record->unlink();
			return record;
		}
	}
	return nullptr;
}

} // namespace

void doInterrupt(fuse_request *req, uint64_t, const RequestBody &body)
{
	const auto in = body.record<fuse_interrupt_in>();
	if (!in)
		return void(replyErrorRaw(req, EIO));
	if (req->se->debug)
		fuse_log(FUSE_LOG_DEBUG, "INTERRUPT: %llu\n", static_cast<unsigned long long>(in->unique));
	// Stored before the call because handleInterrupt is given only the request and has no other
	// way to learn which one is meant.
	req->intr_unique = in->unique;
	handleInterrupt(req);
}

// The answer to fuse_lowlevel_notify_retrieve arrives as a request whose unique is the
// notify_unique sent out. The record is taken first and freed on every return, so its cookie is
// used for one answer at most.
void doNotifyReply(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	fuse_lowlevel_session *se = req->se;
	std::unique_ptr<RetrieveRecord> record(takeRetrieve(se, req->unique));
	if (!record)
		return fuse_reply_none(req);
	const auto in = body.record<fuse_notify_retrieve_in>();
	// A body too short for the record counts as 0 bytes, which also keeps the subtraction from
	// wrapping.
	const size_t available = in ? body.size() - sizeof(*in) : 0;
	if (!in || available < in->size) {
		fuse_log(FUSE_LOG_ERR, "fuse: retrieve reply: buffer size too small\n");
		return fuse_reply_none(req);
	}
	if (!se->op.retrieve_reply)
		return fuse_reply_none(req);
	fuse_data_bufvec bufv{};
	bufv.count = 1;
	// The data is handed over without a copy made here. From this point finishing req is left to
	// the handler; the earlier exits do it with fuse_reply_none.
	bufv.buf[0].mem = const_cast<char *>(body.bytes(sizeof(*in), in->size));
	bufv.buf[0].size = in->size;
	se->op.retrieve_reply(req, record->cookie, nodeid, static_cast<off_t>(in->offset), &bufv);
}

fuse_poll_handle *allocPollHandle(fuse_lowlevel_session *se, uint64_t kh)
{
	// Ownership passes to the caller, and fuse_pollhandle_destroy is the matching release. Null
	// means the allocation failed.
	std::unique_ptr<fuse_poll_handle> ph = tryMake<fuse_poll_handle>();
	if (ph) {
		ph->kh = kh;
		ph->se = se;
	}
	return ph.release();
}

} // namespace orvelfs3

using namespace orvelfs3;

extern "C" {

// Waking does not consume the handle: it stays valid for further calls until it is destroyed. A
// null handle is a successful no-op.
int fuse_lowlevel_notify_poll(struct fuse_poll_handle *ph)
{
	if (!ph)
		return 0;
	if (!ph->se->got_init.load())
		return -ENOTCONN;
	fuse_notify_poll_wakeup_out out{};
	out.kh = ph->kh;
	iovec iov[2];
	iov[1] = {&out, sizeof(out)};
	return sendNotify(ph->se, FUSE_NOTIFY_POLL, iov, 2);
}

void fuse_pollhandle_destroy(struct fuse_poll_handle *ph)
{
	// The temporary owner deletes the handle on return; null is accepted.
	std::unique_ptr<fuse_poll_handle> owned(ph);
}

int fuse_lowlevel_notify_inval_inode(struct fuse_lowlevel_session *se, fuse_ino_t ino, off_t off, off_t len)
{
	// The number is the lowest protocol minor that knows this notification: a peer at minor 11
	// gets -ENOSYS and nothing is sent.
	if (int res = notifyAllowed(se, 12))
		return res;
	fuse_notify_inval_inode_out out{};
	out.ino = ino;
	out.off = off;
	out.len = len;
	iovec iov[2];
	iov[1] = {&out, sizeof(out)};
	return sendNotify(se, FUSE_NOTIFY_INVAL_INODE, iov, 2);
}

int fuse_lowlevel_notify_inval_entry(struct fuse_lowlevel_session *se, fuse_ino_t parent, const char *name,
				     size_t namelen)
{
	if (int res = notifyAllowed(se, 12))
		return res;
	return sendInvalEntry(se, parent, name, namelen, 0);
}

int fuse_lowlevel_notify_expire_entry(struct fuse_lowlevel_session *se, fuse_ino_t parent, const char *name,
				      size_t namelen)
{
	if (int res = notifyAllowed(se, 12))
		return res;
	// The version alone does not prove support for expiring. Without the capability the call fails
	// rather than falling back to a full invalidation.
	if (!(se->conn().capable_ext & CAP_EXPIRE_ONLY))
		return -ENOSYS;
	return sendInvalEntry(se, parent, name, namelen, FUSE_EXPIRE_ONLY);
}

int fuse_lowlevel_notify_delete(struct fuse_lowlevel_session *se, fuse_ino_t parent, fuse_ino_t child,
				const char *name, size_t namelen)
{
	if (int res = notifyAllowed(se, 18))
		return res;
	if (namelen > UINT32_MAX)
		return -EINVAL;
	fuse_notify_delete_out out{};
	out.parent = parent;
	out.child = child;
	out.namelen = static_cast<uint32_t>(namelen);
	static const char nul = '\0';
	iovec iov[4];
	iov[1] = {&out, sizeof(out)};
	iov[2] = {const_cast<char *>(name), namelen};
	iov[3] = {const_cast<char *>(&nul), 1};
	return sendNotify(se, FUSE_NOTIFY_DELETE, iov, 4);
}

int fuse_lowlevel_notify_store(struct fuse_lowlevel_session *se, fuse_ino_t ino, off_t offset,
			       struct fuse_data_bufvec *bufv, int /*flags*/)
{
	if (!se)
		return -EINVAL;
	if (se->conn().proto_minor < 15)
		return -ENOSYS;
	// The sum over all buffers has to fit the 32-bit size field of the header.
	const uint64_t size = fuse_buf_size(bufv);
	if (size > UINT32_MAX)
		return -EINVAL;
	fuse_notify_store_out out{};
	out.nodeid = ino;
	out.offset = static_cast<uint64_t>(offset);
	out.size = static_cast<uint32_t>(size);
	iovec iov[3];
	iov[1] = {&out, sizeof(out)};
	int res = sendData(se, nullptr, 0, FUSE_NOTIFY_STORE, iov, 2, bufv);
	// A positive errno from sendData is turned into the negative form the other notify calls
	// return, so 5 becomes -5; zero and negative results pass through.
	return res > 0 ? -res : res;
}

int fuse_lowlevel_notify_retrieve(struct fuse_lowlevel_session *se, fuse_ino_t ino, size_t size, off_t offset,
				  void *cookie)
{
	if (int res = notifyAllowed(se, 15))
		return res;
	if (size > UINT32_MAX)
		return -EINVAL;
	std::unique_ptr<RetrieveRecord> record = tryMake<RetrieveRecord>();
	if (!record)
		return -ENOMEM;
	RetrieveRecord *raw = record.get();
	{
		// The record is listed before the message is sent, because the answer may be handled on
		// another thread before sendNotify returns. The lock also keeps the ids from notify_ctr
		// distinct.
		std::lock_guard guard(se->lock);
		raw->notify_unique = se->notify_ctr++;
		raw->cookie = cookie;
		se->notify_list.append(record.release());
	}
	fuse_notify_retrieve_out out{};
	// raw can still be read here since no answer can name the record before it is sent. Afterwards
	// doNotifyReply may have freed it, so the code below uses out.notify_unique.
	out.notify_unique = raw->notify_unique;
	out.nodeid = ino;
	out.offset = static_cast<uint64_t>(offset);
	out.size = static_cast<uint32_t>(size);
	iovec iov[2];
	iov[1] = {&out, sizeof(out)};
	int res = sendNotify(se, FUSE_NOTIFY_RETRIEVE, iov, 2);
	if (res) {
		// No answer will come for a message that failed, so the record is taken back and freed
		// here.
		std::unique_ptr<RetrieveRecord> taken(takeRetrieve(se, out.notify_unique));
	}
	return res;
}

// The kernel-side pass-through of another platform: no device here takes
// these ioctls, so they fail as the caller expects when it is missing.
int fuse_passthrough_open(fuse_req_t req, int fd)
{
	struct {
		int32_t fd;
		uint32_t flags;
		uint64_t padding;
	} map{fd, 0, 0};
	int res = ioctl(req->se->fd, 0x8010E501UL, &map);
	// Callers see 0 as failure and a positive number as the backing id, so a result of 0 is
	// treated like an error.
	if (res <= 0) {
		fuse_log(FUSE_LOG_ERR, "fuse: passthrough_open: %s\n", strerror(errno));
		return 0;
	}
	return res;
}

int fuse_passthrough_close(fuse_req_t req, int backing_id)
{
	int32_t id = backing_id;
	int res = ioctl(req->se->fd, 0x8004E502UL, &id);
	// Unlike the open call, 0 is success here and a negative result is returned as it is.
	if (res < 0)
		fuse_log(FUSE_LOG_ERR, "fuse: passthrough_close: %s\n", strerror(errno));
	return res;
}

} // extern "C"
