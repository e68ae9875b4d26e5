// The threadid module: each request runs below under the identity of the
// process that sent it, switched on the calling thread only.
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "FsLayer.h"
#include "ModuleRegistry.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3 {
namespace {

struct ThreadidData {
	fuse_fs *next;
};

constexpr int kKeyHelp = 0;

const fuse_opt_template kThreadidOptions[] = {
	FUSE_OPT_KEY("-h", kKeyHelp),
	FUSE_OPT_KEY("--help", kKeyHelp),
	FUSE_OPT_END,
};

ThreadidData *data()
{
	return static_cast<ThreadidData *>(callContext().user_data);
}

// setfsuid and setfsgid answer the previous id whether or not they took
// effect; asking with an invalid id reads the current one back.
bool setFsUid(uid_t uid)
{
	setfsuid(uid);
	return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
}

bool setFsGid(gid_t gid)
{
	setfsgid(gid);
	return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
}

// Gives the calling thread the requester's file-system identity for one call
// when the process runs as root, and gives its own back on every path out.
class IdentitySwitch {
public:
	IdentitySwitch()
	{
		const fuse_call_context &ctx = callContext();
		if (geteuid() != 0 || ctx.uid == 0)
			return;
		savedUid_ = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
		savedGid_ = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
		// the group first, while the thread may still change it
		gidSet_ = true;
		if (!setFsGid(ctx.gid)) {
			fuse_log(FUSE_LOG_ERR, "fuse-threadid: failed to switch to gid %u\n",
				 static_cast<unsigned>(ctx.gid));
			failed_ = true;
			return;
		}
		uidSet_ = true;
		if (!setFsUid(ctx.uid)) {
			fuse_log(FUSE_LOG_ERR, "fuse-threadid: failed to switch to uid %u\n",
				 static_cast<unsigned>(ctx.uid));
			failed_ = true;
		}
	}
	~IdentitySwitch()
	{
		if (uidSet_ && !setFsUid(savedUid_))
			fuse_log(FUSE_LOG_ERR, "fuse-threadid: failed to restore uid %u\n",
				 static_cast<unsigned>(savedUid_));
		if (gidSet_ && !setFsGid(savedGid_))
			fuse_log(FUSE_LOG_ERR, "fuse-threadid: failed to restore gid %u\n",
				 static_cast<unsigned>(savedGid_));
	}
	IdentitySwitch(const IdentitySwitch &) = delete;
	IdentitySwitch &operator=(const IdentitySwitch &) = delete;

	bool failed() const { return failed_; }

private:
	uid_t savedUid_ = 0;
	gid_t savedGid_ = 0;
	bool uidSet_ = false;
	bool gidSet_ = false;
	bool failed_ = false;
};

// One slot: the wrapper of the layer below, called under the switched
// identity; a request that cannot be switched never runs as root.
template <auto Wrapper> struct Forward;
template <class R, class... A, R (*Wrapper)(fuse_fs *, A...)> struct Forward<Wrapper> {
	static R call(A... args)
	{
		fuse_fs *next = data()->next;
		IdentitySwitch as;
		if (as.failed())
			return -EPERM;
		return Wrapper(next, args...);
	}
};

template <auto Wrapper> constexpr auto fwd = &Forward<Wrapper>::call;

void *tidInit(fuse_conn_caps *conn, fuse_fs_config *cfg)
{
	ThreadidData *d = data();
	fuse_fs_init(d->next, conn, cfg);
	return d;
}

void tidDestroy(void *user_data)
{
	auto *d = static_cast<ThreadidData *>(user_data);
	fuse_fs_destroy(d->next);
	std::free(d);
}

template <class Slot, class Fn> Slot slot(Fn fn)
{
	return reinterpret_cast<Slot>(reinterpret_cast<void (*)()>(fn));
}

int threadidOption(void *, const char *, int key, fuse_arg_vector *)
{
	return key == kKeyHelp ? -1 : 1;
}

} // namespace

fuse_fs *threadidModuleFactory(fuse_arg_vector *args, fuse_fs *next[])
{
	auto *d = static_cast<ThreadidData *>(std::calloc(1, sizeof(ThreadidData)));
	if (!d) {
		fuse_log(FUSE_LOG_ERR, "fuse-threadid: memory allocation failed\n");
		return nullptr;
	}
	if (fuse_opt_parse(args, d, kThreadidOptions, threadidOption) == -1) {
		std::free(d);
		return nullptr;
	}
	if (!next[0] || next[1]) {
		fuse_log(FUSE_LOG_ERR, "fuse-threadid: exactly one next filesystem required\n");
		std::free(d);
		return nullptr;
	}
	d->next = next[0];

	using Ops = fuse_path_operations;
	fuse_path_operations op{};
	op.setattr = fwd<&fuse_fs_setattr_darwin>;
	op.readlink = fwd<&fuse_fs_readlink>;
	op.mknod = fwd<&fuse_fs_mknod>;
	op.mkdir = fwd<&fuse_fs_mkdir>;
	op.unlink = fwd<&fuse_fs_unlink>;
	op.rmdir = fwd<&fuse_fs_rmdir>;
	op.symlink = fwd<&fuse_fs_symlink>;
	op.rename = fwd<&fuse_fs_rename>;
	op.link = fwd<&fuse_fs_link>;
	op.chmod = fwd<&fuse_fs_chmod>;
	op.chown = fwd<&fuse_fs_chown>;
	op.truncate = fwd<&fuse_fs_truncate>;
	op.open = fwd<&fuse_fs_open>;
	op.flush = fwd<&fuse_fs_flush>;
	op.release = fwd<&fuse_fs_release>;
	op.fsync = fwd<&fuse_fs_fsync>;
	op.listxattr = fwd<&fuse_fs_listxattr>;
	op.removexattr = fwd<&fuse_fs_removexattr>;
	op.opendir = fwd<&fuse_fs_opendir>;
	op.releasedir = fwd<&fuse_fs_releasedir>;
	op.fsyncdir = fwd<&fuse_fs_fsyncdir>;
	op.init = tidInit;
	op.destroy = tidDestroy;
	op.access = fwd<&fuse_fs_access>;
	op.create = fwd<&fuse_fs_create>;
	op.lock = fwd<&fuse_fs_lock>;
	op.bmap = fwd<&fuse_fs_bmap>;
	op.write_buf = fwd<&fuse_fs_write_buf>;
	op.read_buf = fwd<&fuse_fs_read_buf>;
	op.flock = fwd<&fuse_fs_flock>;
	op.lseek = fwd<&fuse_fs_lseek>;
	op.chflags = fwd<&fuse_fs_chflags_darwin>;
	op.setvolname = fwd<&fuse_fs_setvolname_darwin>;
	op.monitor = fwd<&fuse_fs_monitor_darwin>;
	if (fuse_fs_darwin_extensions_enabled(d->next)) {
		op.getattr = slot<decltype(Ops::getattr)>(fwd<&fuse_fs_getattr_darwin>);
		op.statfs = slot<decltype(Ops::statfs)>(fwd<&fuse_fs_statfs_darwin>);
		op.setxattr = slot<decltype(Ops::setxattr)>(fwd<&fuse_fs_setxattr_darwin>);
		op.getxattr = slot<decltype(Ops::getxattr)>(fwd<&fuse_fs_getxattr_darwin>);
		op.readdir = fwd<&fuse_fs_readdir_darwin>;
		op.utimens = slot<decltype(Ops::utimens)>(fwd<&fuse_fs_utimens_darwin>);
	} else {
		op.getattr = fwd<&fuse_fs_getattr>;
		op.statfs = fwd<&fuse_fs_statfs>;
		op.setxattr = fwd<&fuse_fs_setxattr>;
		op.getxattr = fwd<&fuse_fs_getxattr>;
		op.readdir = fwd<&fuse_fs_readdir>;
		op.utimens = fwd<&fuse_fs_utimens>;
	}
	fuse_fs *fs = fuse_fs_new(&op, sizeof(op), d);
	if (!fs)
		std::free(d);
	return fs;
}

} // namespace orvelfs3

extern "C" {
fuse_module_factory_t fuse_module_threadid_factory = orvelfs3::threadidModuleFactory;
}
