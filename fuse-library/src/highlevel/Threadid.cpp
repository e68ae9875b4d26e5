// The threadid module: each request runs below under the identity of the
// process that sent it, switched on the calling thread only.
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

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

// The groups a request of uid/gid is checked against: those the account
// database gives the user, or only gid for an id without an account. The
// root process's own groups must never reach the request.
std::vector<gid_t> requesterGroups(uid_t uid, gid_t gid)
{
	std::vector<char> buffer(16384);
	passwd entry{};
	passwd *found = nullptr;
	if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
		return {gid};
	std::vector<gid_t> groups(32);
	for (;;) {
		int count = static_cast<int>(groups.size());
		if (getgrouplist(found->pw_name, gid, groups.data(), &count) != -1) {
			groups.resize(static_cast<size_t>(count));
			return groups;
		}
		if (count <= static_cast<int>(groups.size()))
			return {gid};
		groups.resize(static_cast<size_t>(count));
	}
}

// The C library's setgroups changes every thread of the process; the system
// call changes only the calling one.
bool setThreadGroups(const std::vector<gid_t> &groups)
{
	return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

bool threadGroups(std::vector<gid_t> &groups)
{
	const int count = getgroups(0, nullptr);
	if (count < 0)
		return false;
	groups.resize(static_cast<size_t>(count));
	return getgroups(count, groups.data()) == count;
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
		// the groups first, while the thread may still change them
		if (!threadGroups(savedGroups_) || !setThreadGroups(requesterGroups(ctx.uid, ctx.gid))) {
			fuse_log(FUSE_LOG_ERR, "fuse-threadid: failed to switch to the groups of uid %u\n",
				 static_cast<unsigned>(ctx.uid));
			failed_ = true;
			return;
		}
		groupsSet_ = true;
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
		if (groupsSet_ && !setThreadGroups(savedGroups_))
			fuse_log(FUSE_LOG_ERR, "fuse-threadid: failed to restore the thread's groups\n");
	}
	IdentitySwitch(const IdentitySwitch &) = delete;
	IdentitySwitch &operator=(const IdentitySwitch &) = delete;

	bool failed() const { return failed_; }

private:
	uid_t savedUid_ = 0;
	gid_t savedGid_ = 0;
	std::vector<gid_t> savedGroups_;
	bool groupsSet_ = false;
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
	if (!fs) {
		std::free(d);
		return nullptr;
	}
	fs->builtin_module = 1;
	return fs;
}

} // namespace orvelfs3

extern "C" {
fuse_module_factory_t fuse_module_threadid_factory = orvelfs3::threadidModuleFactory;
}
