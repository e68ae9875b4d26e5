// The mount option table. Options the host's mount program understands are
// collected, escaped, into program_opts; a few the library handles itself.
#include "MountOptions.h"

#include <cstddef>
#include <cstring>

#include "orvelfs3/fuse_opt.h"

// The FSKit road is the one this platform has, so a plain mount takes it;
// any other backend named runs the mount tool.
bool fuse_mount_options::fskitBackend() const
{
	// A null backend means no "backend=" was given and counts as fskit. The comparison is exact
	// and case-sensitive, so "backend=FSKit" selects the mount tool.
	return !backend || std::strcmp(backend, "fskit") == 0;
}

namespace orvelfs3 {

namespace {

// The values start at 1 to stay clear of fuse_opt's own keys, which are negative and reach
// mountOptProc through the same parameter for arguments that no row matches.
enum Key {
	kKeyProgram = 1, // passed on to the mount program as written
	kKeyAllowRoot,
	kKeyAutoCache,
	kKeyDirectIo,
	kKeyReadOnly,
};

// A row made this way writes straight into the struct without calling mountOptProc. For a plain
// flag the value column is stored; for "=%u" and "=%s" the parsed parameter is stored instead, the
// string as a malloc'd copy that fuse_mount_options frees.
#define MOUNT_OPT(pattern, field, value) {pattern, offsetof(fuse_mount_options, field), value}
#define PROGRAM_OPT(pattern) FUSE_OPT_KEY(pattern, kKeyProgram)

// fuse_opt_parse applies every row that matches, so one option can both set a field and reach the
// mount program. "allow_root" matches three rows: it sets the field, adds "allow_other" through
// kKeyAllowRoot, then adds itself, giving program_opts "allow_other,allow_root". "quiet" has only
// a field row, so it is consumed here and later becomes "-q". A pattern ending in "=" matches with
// whatever value follows.
const fuse_opt_template kMountTable[] = {
	MOUNT_OPT("allow_other", allow_other, 1),
	MOUNT_OPT("allow_root", allow_root, 1),
	MOUNT_OPT("quiet", quiet, 1),
	MOUNT_OPT("max_read=%u", max_read, 0),
	MOUNT_OPT("backend=%s", backend, 0),
	FUSE_OPT_KEY("allow_root", kKeyAllowRoot),
	FUSE_OPT_KEY("auto_cache", kKeyAutoCache),
	FUSE_OPT_KEY("direct_io", kKeyDirectIo),
	FUSE_OPT_KEY("-r", kKeyReadOnly),
	FUSE_OPT_KEY("automounted", FUSE_OPT_KEY_DISCARD),
	FUSE_OPT_KEY("noping_diskarb", FUSE_OPT_KEY_DISCARD),
	FUSE_OPT_KEY("ping_diskarb", FUSE_OPT_KEY_DISCARD),
	FUSE_OPT_KEY("subtype=", FUSE_OPT_KEY_DISCARD),
	PROGRAM_OPT("dev"), PROGRAM_OPT("async"), PROGRAM_OPT("atime"), PROGRAM_OPT("dev"),
	PROGRAM_OPT("exec"), PROGRAM_OPT("suid"), PROGRAM_OPT("symfollow"), PROGRAM_OPT("rdonly"),
	PROGRAM_OPT("sync"), PROGRAM_OPT("union"), PROGRAM_OPT("userquota"), PROGRAM_OPT("groupquota"),
	PROGRAM_OPT("clusterr"), PROGRAM_OPT("clusterw"), PROGRAM_OPT("suiddir"), PROGRAM_OPT("snapshot"),
	PROGRAM_OPT("multilabel"), PROGRAM_OPT("acls"), PROGRAM_OPT("force"), PROGRAM_OPT("update"),
	PROGRAM_OPT("ro"), PROGRAM_OPT("rw"), PROGRAM_OPT("auto"), PROGRAM_OPT("allow_other"),
	PROGRAM_OPT("default_permissions"), PROGRAM_OPT("private"), PROGRAM_OPT("neglect_shares"),
	PROGRAM_OPT("push_symlinks_in"), PROGRAM_OPT("nodev"), PROGRAM_OPT("noasync"), PROGRAM_OPT("noatime"),
	PROGRAM_OPT("nodev"), PROGRAM_OPT("noexec"), PROGRAM_OPT("nosuid"), PROGRAM_OPT("nosymfollow"),
	PROGRAM_OPT("nordonly"), PROGRAM_OPT("nosync"), PROGRAM_OPT("nounion"), PROGRAM_OPT("nouserquota"),
	PROGRAM_OPT("nogroupquota"), PROGRAM_OPT("noclusterr"), PROGRAM_OPT("noclusterw"), PROGRAM_OPT("nosuiddir"),
	PROGRAM_OPT("nosnapshot"), PROGRAM_OPT("nomultilabel"), PROGRAM_OPT("noacls"), PROGRAM_OPT("noforce"),
	PROGRAM_OPT("noupdate"), PROGRAM_OPT("noro"), PROGRAM_OPT("norw"), PROGRAM_OPT("noauto"),
	PROGRAM_OPT("noallow_other"), PROGRAM_OPT("nodefault_permissions"), PROGRAM_OPT("noprivate"),
	PROGRAM_OPT("noneglect_shares"), PROGRAM_OPT("nopush_symlinks_in"), PROGRAM_OPT("allow_recursion"),
	PROGRAM_OPT("allow_root"), PROGRAM_OPT("auto_xattr"), PROGRAM_OPT("blocksize="),
	PROGRAM_OPT("daemon_timeout="), PROGRAM_OPT("default_permissions"), PROGRAM_OPT("defer_permissions"),
	PROGRAM_OPT("excl_create"), PROGRAM_OPT("extended_security"), PROGRAM_OPT("fair_locking"),
	PROGRAM_OPT("fsid="), PROGRAM_OPT("fsname="), PROGRAM_OPT("fssubtype="), PROGRAM_OPT("fstypename="),
	PROGRAM_OPT("init_timeout="), PROGRAM_OPT("iosize="), PROGRAM_OPT("jail_symlinks"),
	PROGRAM_OPT("kill_on_unmount"), PROGRAM_OPT("local"), PROGRAM_OPT("native_xattr"),
	PROGRAM_OPT("negative_vncache"), PROGRAM_OPT("noalerts"), PROGRAM_OPT("noappledouble"),
	PROGRAM_OPT("noapplexattr"), PROGRAM_OPT("noattrcache"), PROGRAM_OPT("noautonotify"), PROGRAM_OPT("nobrowse"),
	PROGRAM_OPT("nolocalcaches"), PROGRAM_OPT("noreadahead"), PROGRAM_OPT("nosynconclose"),
	PROGRAM_OPT("nosyncwrites"), PROGRAM_OPT("noubc"), PROGRAM_OPT("novncache"), PROGRAM_OPT("slow_statfs"),
	PROGRAM_OPT("sparse"), PROGRAM_OPT("volname="),
	FUSE_OPT_END,
};

// The extra 1 is the FUSE_OPT_END row that stops the parser. Adding or removing an option means
// changing the count here as well.
static_assert(sizeof(kMountTable) / sizeof(kMountTable[0]) == 105 + 1, "the mount table has 105 rows");

// Adds opt to program_opts and, for the options a later layer also reads,
// the option itself back to the remaining arguments.
int passOn(fuse_mount_options &opts, const char *programOpt, fuse_arg_vector *outargs, const char *kept)
{
	// Appends with a comma, unescaped: the callers pass fixed words that contain none. Only the
	// string changes, so "allow_root" leaves opts.allow_other at 0 and does not trip the
	// exclusivity check in fuse_darwin_mount.
	if (fuse_opt_add_opt(&opts.program_opts, programOpt) == -1)
		return -1;
	// The parser drops the original argument because mountOptProc returns 0, so a later reader
	// sees it only if it is added again here.
	if (kept && fuse_opt_add_arg(outargs, kept) == -1)
		return -1;
	return 0;
}

// The result steers fuse_opt_parse: 1 keeps the argument, 0 drops it and -1 aborts the whole
// parse.
int mountOptProc(void *data, const char *arg, int key, fuse_arg_vector *outargs)
{
	auto &opts = *static_cast<fuse_mount_options *>(data);
	int res;
	switch (key) {
	case kKeyProgram:
		// The parser has already removed one level of escaping, so a comma inside a value must be
		// escaped again or the mount program would split it. "fsname=a\,b" arrives as "fsname=a,b"
		// and is stored as "fsname=a\,b".
		res = fuse_opt_add_opt_escaped(&opts.program_opts, arg);
		break;
	case kKeyAllowRoot:
		res = passOn(opts, "allow_other", outargs, "-oallow_root");
		break;
	case kKeyAutoCache:
		res = passOn(opts, "auto_cache", outargs, "-oauto_cache");
		break;
	case kKeyDirectIo:
		res = passOn(opts, "direct_io", outargs, "-odirect_io");
		break;
	case kKeyReadOnly:
		// The short flag is translated to the word the mount program takes; nothing is put back
		// for later layers.
		res = passOn(opts, "ro", outargs, nullptr);
		break;
	default:
		return 1; // not ours: stays for the caller
	}
	return res == -1 ? -1 : 0;
}

} // namespace

int parse_mount_opts(fuse_arg_vector *args, fuse_mount_options &opts)
{
	if (!args)
		return 0;
	// On success args is rewritten to hold just the arguments that were kept or added back.
	if (fuse_opt_parse(args, &opts, kMountTable, mountOptProc) == -1) {
		// Parsing may stop halfway with strings already allocated. The pointers must be nulled
		// after freeing, since the destructor of opts frees them again.
		std::free(opts.backend);
		std::free(opts.program_opts);
		opts.backend = opts.program_opts = nullptr;
		opts.allow_other = opts.allow_root = opts.quiet = 0;
		opts.max_read = 0;
		return -1;
	}
	return 0;
}

} // namespace orvelfs3
