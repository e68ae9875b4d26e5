// The threadid module: each request runs below under the identity of the
// process that sent it, switched on the calling thread only.
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "FsLayer.h"
#include "ModuleRegistry.h"
#include "StackedOperations.h"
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

	fuse_path_operations op = forwardingOperations<Forward>(d->next);
	op.init = tidInit;
	op.destroy = tidDestroy;
	fuse_fs *fs = fuse_fs_new(&op, sizeof(op), d);
	if (!fs)
		std::free(d);
	return fs;
}

} // namespace orvelfs3

extern "C" {
fuse_module_factory_t fuse_module_threadid_factory = orvelfs3::threadidModuleFactory;
}
