// Handlers of the requests about names, attributes and the volume.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "Alloc.h"
#include "HandlerSupport.h"
#include "Handlers.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {

namespace {

using DarwinSetattr = void (*)(fuse_req_t, fuse_ino_t, fuse_darwin_attr_record *, int, fuse_open_info *);

// the public names are the wire's bits
static_assert(FUSE_SET_ATTR_MODE == FATTR_MODE && FUSE_SET_ATTR_UID == FATTR_UID && FUSE_SET_ATTR_GID == FATTR_GID &&
	      FUSE_SET_ATTR_SIZE == FATTR_SIZE && FUSE_SET_ATTR_ATIME == FATTR_ATIME &&
	      FUSE_SET_ATTR_MTIME == FATTR_MTIME && FUSE_SET_ATTR_ATIME_NOW == FATTR_ATIME_NOW &&
	      FUSE_SET_ATTR_MTIME_NOW == FATTR_MTIME_NOW && FUSE_SET_ATTR_CTIME == FATTR_CTIME &&
	      FUSE_SET_ATTR_CRTIME == FATTR_CRTIME && FUSE_SET_ATTR_BKUPTIME == FATTR_BKUPTIME &&
	      FUSE_SET_ATTR_FLAGS == FATTR_FLAGS && FUSE_ROOT_ID == 1);

// These masks limit which valid bits reach the setattr callback. 0x1DBF keeps bits 0 to 5, 7, 8
// and 10 to 12, so bits 6 and 9 are among those dropped. The Darwin mask keeps the same bits plus
// 28, 30 and 31.
constexpr uint32_t kSetattrKeep = 0x1DBF;
constexpr uint32_t kSetattrKeepDarwin = 0xD0001DBF;

// A name-only request: calls op or answers ENOSYS.
template <class Op> void nameRequest(fuse_request *req, uint64_t nodeid, const RequestBody &body, Op op)
{
	// The body is checked before the callback, so a malformed request gets the short-body answer
	// even when the operation is not implemented.
	const char *name = body.name(0);
	if (!name)
		return replyShortBody(req);
	if (!op)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	op(req, nodeid, name);
}

} // namespace

void doLookup(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	nameRequest(req, nodeid, body, req->se->op.lookup);
}

void doUnlink(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	nameRequest(req, nodeid, body, req->se->op.unlink);
}

void doRmdir(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	nameRequest(req, nodeid, body, req->se->op.rmdir);
}

// The root's one lookup is the mount's, never a reply of the file system's:
// the peer's FORGET of it at teardown is not the file system's to count.
static bool countedByFileSystem(uint64_t nodeid)
{
	return nodeid != FUSE_ROOT_ID;
}

void doForget(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_forget_in>();
	// FORGET has no answer, not even an error. Every path that skips the callback must still end
	// the request with fuse_reply_none, while a callback that is called takes over req and ends it
	// itself.
	if (!in || !req->se->op.forget || !countedByFileSystem(nodeid))
		return fuse_reply_none(req);
	req->se->op.forget(req, nodeid, in->nlookup);
}

void doBatchForget(fuse_request *req, uint64_t, const RequestBody &body)
{
	fuse_lowlevel_session *se = req->se;
	const auto in = body.record<fuse_batch_forget_in>();
	const size_t pairBytes = sizeof(fuse_forget_one);
	// Checks the peer's count against the pairs that really arrived, before anything is read
	// through it. With 16-byte pairs and 40 bytes after the record, 40 / 16 gives 2, so a count of
	// 3 is refused and the whole batch is dropped.
	if (!in || (body.size() - sizeof(*in)) / pairBytes < in->count) {
		fuse_log(FUSE_LOG_ERR, "fuse: BATCH_FORGET of %u entries in a body of %zu bytes\n",
			 in ? in->count : 0u, body.size());
		return fuse_reply_none(req);
	}
	const char *pairs = body.data() + sizeof(*in);
	if (se->op.forget_multi && in->count > 0) {
		// fuse_forget_data matches the wire pair, but the body is not aligned
		std::vector<fuse_forget_data> forgets;
		try {
			// The count comes from the peer, so the allocation may be large. The exception is
			// caught here because leaving the handler with it would leave the request unended.
			forgets.resize(in->count);
		} catch (const std::bad_alloc &) {
			fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate request\n");
			return fuse_reply_none(req);
		}
		std::memcpy(forgets.data(), pairs, in->count * pairBytes);
		// Pairs for the root are taken out before the callback sees them: nodes 1, 5, 1, 9 become
		// 5, 9, and the count passed on is 2.
		std::erase_if(forgets, [](const fuse_forget_data &f) { return !countedByFileSystem(f.ino); });
		// A batch that named only the root leaves nothing to report, so the callback is not called
		// with an empty array.
		if (forgets.empty())
			return fuse_reply_none(req);
		// The callback now owns req, hence the return without fuse_reply_none. The array belongs
		// to the local vector and is gone once this handler returns.
		se->op.forget_multi(req, forgets.size(), forgets.data());
		return;
	}
	if (se->op.forget) {
		// Without forget_multi the batch is split into single forgets. Each callback ends the
		// request it is given, so each needs a request of its own rather than the shared req.
		for (uint32_t i = 0; i < in->count; i++) {
			fuse_forget_one one;
			std::memcpy(&one, pairs + i * pairBytes, sizeof(one));
			if (!countedByFileSystem(one.nodeid))
				continue;
			// stand-alone: never linked into the requests in flight
			std::unique_ptr<fuse_request> single = tryMake<fuse_request>();
			if (!single) {
				fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate request\n");
				break;
			}
			single->se = se;
			single->unique = req->unique;
			single->ctx = req->ctx;
			// release() gives up ownership: the callback's fuse_reply_none disposes of the
			// request, and a unique_ptr still holding it would free it twice.
			se->op.forget(single.release(), one.nodeid, one.nlookup);
		}
	}
	// Ends the batch's own request after the single forgets, and also when the count is zero or
	// neither callback is set.
	fuse_reply_none(req);
}

void doGetattr(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	fuse_open_info fi = openInfo(0);
	fuse_open_info *fip = nullptr;
	// Peers before 7.9 are not expected to send a GETATTR record, so the body is left unread and
	// the callback gets a null fuse_open_info. Newer peers must send the record, but its fh counts
	// only when the flag says so.
	if (peerMinor(req) >= 9) {
		const auto in = body.record<fuse_getattr_in>();
		if (!in)
			return replyShortBody(req);
		if (in->getattr_flags & FUSE_GETATTR_FH) {
			fi.fh = in->fh;
			fip = &fi;
		}
	}
	if (!req->se->op.getattr)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	req->se->op.getattr(req, nodeid, fip);
}

void doSetattr(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	fuse_lowlevel_session *se = req->se;
	auto in = body.record<fuse_setattr_in>();
	if (!in)
		return replyShortBody(req);
	if (!se->op.setattr)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	// A change time sent in its own fields is moved into the two slots that both branches below
	// read as ctime. Setting FATTR_CTIME makes the callback treat it as a ctime change, so this
	// must come before the attributes are filled and the mask is applied.
	if (in->valid & FATTR_CHGTIME) {
		in->unused2 = static_cast<uint64_t>(in->chgtime);
		in->unused3 = static_cast<uint32_t>(in->chgtimensec);
		in->valid |= FATTR_CTIME;
	}
	fuse_open_info fi = openInfo(0);
	fuse_open_info *fip = nullptr;
	if (in->valid & FATTR_FH) {
		// The handle travels in fi, and a null fip means there is none, so the bit is not passed
		// on among the attributes to set.
		in->valid &= ~FATTR_FH;
		fi.fh = in->fh;
		fip = &fi;
	}
	if (se->darwinExtensions()) {
		fuse_darwin_attr_record attr;
		// Attributes that a SETATTR does not carry, such as the inode number, read as zero. The
		// callback must go by the valid bits and not by the values.
		std::memset(&attr, 0, sizeof(attr));
		attr.mode = static_cast<uint16_t>(in->mode);
		attr.uid = in->uid;
		attr.gid = in->gid;
		attr.atime = in->atime;
		attr.atimensec = in->atimensec;
		attr.mtime = in->mtime;
		attr.mtimensec = in->mtimensec;
		attr.ctime = static_cast<int64_t>(in->unused2);
		attr.ctimensec = in->unused3;
		attr.crtime = in->crtime;
		attr.crtimensec = in->crtimensec;
		attr.bkuptime = in->bkuptime;
		attr.bkuptimensec = in->bkuptimensec;
		attr.size = in->size;
		attr.flags = in->flags;
		in->valid &= kSetattrKeepDarwin;
		// The callback table declares setattr with a struct stat. In a session with the Darwin
		// extensions the function takes a fuse_darwin_attr_record, so the pointer is cast to that
		// type before the call.
		asDarwin<DarwinSetattr>(se->op.setattr)(req, nodeid, &attr, static_cast<int>(in->valid), fip);
		return;
	}
	struct stat st;
	std::memset(&st, 0, sizeof(st));
	st.st_mode = static_cast<uint16_t>(in->mode);
	st.st_uid = in->uid;
	st.st_gid = in->gid;
	st.st_size = static_cast<off_t>(in->size);
	st.st_atim.tv_sec = in->atime;
	st.st_atim.tv_nsec = in->atimensec;
	st.st_mtim.tv_sec = in->mtime;
	st.st_mtim.tv_nsec = in->mtimensec;
	st.st_ctim.tv_sec = static_cast<time_t>(in->unused2);
	st.st_ctim.tv_nsec = in->unused3;
	// Applied last, after FATTR_CHGTIME has been turned into FATTR_CTIME, so the change time
	// survives the mask.
	in->valid &= kSetattrKeep;
	se->op.setattr(req, nodeid, &st, static_cast<int>(in->valid), fip);
}

void doReadlink(fuse_request *req, uint64_t nodeid, const RequestBody &)
{
	if (!req->se->op.readlink)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	req->se->op.readlink(req, nodeid);
}

void doSymlink(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	// The body holds two strings in a row, the link's name and then its target. The first call
	// stores where the second string starts: for a name "lnk" that is offset 4, just past its
	// terminator. The callback takes them the other way round, target first.
	size_t next = 0;
	const char *name = body.name(0, &next);
	const char *target = name ? body.name(next) : nullptr;
	if (!target)
		return replyShortBody(req);
	if (!req->se->op.symlink)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	req->se->op.symlink(req, target, nodeid, name);
}

void doMknod(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	// From 7.12 the record is longer and carries the umask. The version decides both how much is
	// read and where the name starts; a wrong choice would take record bytes for the name. For
	// older peers in.umask stays zero and is not copied to the context.
	const bool withUmask = peerMinor(req) >= 12;
	fuse_mknod_in in{};
	size_t nameAt = FUSE_COMPAT_MKNOD_IN_SIZE;
	if (withUmask) {
		const auto rec = body.record<fuse_mknod_in>();
		if (!rec)
			return replyShortBody(req);
		in = *rec;
		nameAt = sizeof(fuse_mknod_in);
	} else {
		const char *rec = body.bytes(0, FUSE_COMPAT_MKNOD_IN_SIZE);
		if (!rec)
			return replyShortBody(req);
		std::memcpy(&in, rec, FUSE_COMPAT_MKNOD_IN_SIZE);
	}
	const char *name = body.name(nameAt);
	if (!name)
		return replyShortBody(req);
	if (withUmask)
		req->ctx.umask = static_cast<uint16_t>(in.umask);
	if (!req->se->op.mknod)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	req->se->op.mknod(req, nodeid, name, in.mode, in.rdev);
}

void doMkdir(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_mkdir_in>();
	const char *name = in ? body.name(sizeof(*in)) : nullptr;
	if (!name)
		return replyShortBody(req);
	// The record has the same size for all peers here, but its umask field is used only from 7.12
	// on.
	if (peerMinor(req) >= 12)
		req->ctx.umask = static_cast<uint16_t>(in->umask);
	if (!req->se->op.mkdir)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	req->se->op.mkdir(req, nodeid, name, in->mode);
}

// RENAME's record is the module's 16-byte form from a 7.19 peer, which
// carries flags; other peers send newdir alone.
void doRename(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const bool moduleForm = req->se->peerUsesModuleRecords();
	// newdir is read on its own because the shorter record holds nothing else. For such a peer in
	// may be empty without an error: 8 bytes of newdir and the names "a" and "b" make 12 bytes,
	// less than the 16-byte record. That is why a missing in is refused only for moduleForm.
	const auto newdir = body.record<uint64_t>();
	const auto in = body.record<fuse_rename_in>();
	const size_t nameAt = moduleForm ? sizeof(fuse_rename_in) : FUSE_COMPAT_RENAME_IN_SIZE;
	size_t next = 0;
	const char *name = body.name(nameAt, &next);
	const char *newname = name ? body.name(next) : nullptr;
	if (!newdir || (moduleForm && !in) || !newname)
		return replyShortBody(req);
	if (!req->se->op.rename)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	// in is dereferenced only for moduleForm, where the check above has proved it present. Other
	// peers rename with flags of 0.
	req->se->op.rename(req, nodeid, name, *newdir, newname, moduleForm ? in->flags : 0);
}

// RENAME2 carries its flags in every case and shares the rename callback with doRename, so a file
// system implements one function for both.
void doRename2(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_rename2_in>();
	size_t next = 0;
	const char *name = in ? body.name(sizeof(*in), &next) : nullptr;
	const char *newname = name ? body.name(next) : nullptr;
	if (!newname)
		return replyShortBody(req);
	if (!req->se->op.rename)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	req->se->op.rename(req, nodeid, name, in->newdir, newname, in->flags);
}

void doLink(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_link_in>();
	const char *name = in ? body.name(sizeof(*in)) : nullptr;
	if (!name)
		return replyShortBody(req);
	if (!req->se->op.link)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	// The request is addressed to the directory that receives the new name; the existing inode
	// comes from the record.
	req->se->op.link(req, in->oldnodeid, nodeid, name);
}

void doStatfs(fuse_request *req, uint64_t nodeid, const RequestBody &)
{
	if (req->se->op.statfs)
		return req->se->op.statfs(req, nodeid);
	struct statvfs st;
	std::memset(&st, 0, sizeof(st));
	// A file system without statfs still gets a successful answer: 512-byte blocks, names up to
	// 255 bytes, and zero for all block and file counts.
	st.f_bsize = 512;
	st.f_namemax = 255;
	fuse_reply_statfs(req, &st);
}

void doAccess(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_access_in>();
	if (!in)
		return replyShortBody(req);
	if (!req->se->op.access)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	req->se->op.access(req, nodeid, static_cast<int>(in->mask));
}

// CREATE's record lacks umask and padding before 7.12: the name follows
// flags and mode.
void doCreate(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const bool withUmask = peerMinor(req) >= 12;
	const size_t recordSize = withUmask ? sizeof(fuse_create_in) : sizeof(fuse_open_in);
	const char *rec = body.bytes(0, recordSize);
	const char *name = rec ? body.name(recordSize) : nullptr;
	if (!name)
		return replyShortBody(req);
	// A shorter record fills only the leading flags and mode, and the zeroed rest keeps umask at
	// 0. rec is not null here, since name could not have been found without it.
	fuse_create_in in{};
	std::memcpy(&in, rec, recordSize);
	if (withUmask)
		req->ctx.umask = static_cast<uint16_t>(in.umask);
	if (!req->se->op.create)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	// fi lives on this stack frame, so the callback may use it only until it returns; a file
	// system that replies later must copy it.
	fuse_open_info fi = openInfo(0);
	fi.flags = static_cast<int32_t>(in.flags);
	req->se->op.create(req, nodeid, name, in.mode, &fi);
}

void doTmpfile(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	// There is no name to look for, since an unnamed file is created in the directory nodeid. The
	// full CREATE record is required from all peers.
	const auto in = body.record<fuse_create_in>();
	if (!in)
		return replyShortBody(req);
	if (peerMinor(req) >= 12)
		req->ctx.umask = static_cast<uint16_t>(in->umask);
	if (!req->se->op.tmpfile)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	fuse_open_info fi = openInfo(0);
	fi.flags = static_cast<int32_t>(in->flags);
	req->se->op.tmpfile(req, nodeid, in->mode, &fi);
}

void doDestroy(fuse_request *req, uint64_t, const RequestBody &)
{
	fuse_lowlevel_session *se = req->se;
	se->got_destroy = 1;
	// With got_init cleared, the dispatcher's gate answers EIO to everything until a new INIT
	// arrives.
	se->got_init = 0;
	// The callback runs before the answer, so its cleanup is done by the time the peer sees
	// DESTROY complete.
	if (se->op.destroy)
		se->op.destroy(se->userdata);
	replyOk(req, nullptr, 0);
}

void doSetvolname(fuse_request *req, uint64_t, const RequestBody &body)
{
	const char *name = body.name(0);
	if (!name)
		return replyShortBody(req);
	if (!req->se->op.setvolname)
		return static_cast<void>(replyErrorRaw(req, ENOSYS));
	req->se->op.setvolname(req, name);
}

void doMonitor(fuse_request *req, uint64_t nodeid, const RequestBody &body)
{
	const auto in = body.record<fuse_monitor_in>();
	// Like FORGET, this request is ended without an answer, so a short body or a missing callback
	// is not reported to the peer.
	if (!in || !req->se->op.monitor)
		return fuse_reply_none(req);
	req->se->op.monitor(req, nodeid, in->value);
}

} // namespace orvelfs3
