// The command line every file system shares: the mount point, the loop
// settings, help and version; plus the version queries and the number
// parser the library's environment variables go through.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvelfs3/fuse_lowlevel.h"
#include "orvelfs3/fuse_opt.h"

namespace {

#define CMDLINE_OPT(pattern, field, value) {pattern, offsetof(fuse_cmdline_settings, field), value}

const fuse_opt_template kCmdlineTable[] = {
	CMDLINE_OPT("-h", print_help, 1),
	CMDLINE_OPT("--help", print_help, 1),
	CMDLINE_OPT("-V", print_version, 1),
	CMDLINE_OPT("--version", print_version, 1),
	CMDLINE_OPT("-d", debug, 1),
	CMDLINE_OPT("debug", debug, 1),
	CMDLINE_OPT("-d", foreground, 1),
	CMDLINE_OPT("debug", foreground, 1),
	// the session and the high-level layer read debug too
	FUSE_OPT_KEY("-d", FUSE_OPT_KEY_KEEP),
	FUSE_OPT_KEY("debug", FUSE_OPT_KEY_KEEP),
	CMDLINE_OPT("-f", foreground, 1),
	CMDLINE_OPT("-s", single_thread, 1),
	CMDLINE_OPT("fsname=", subtype_given, 1),
	FUSE_OPT_KEY("fsname=", FUSE_OPT_KEY_KEEP),
	CMDLINE_OPT("subtype=", subtype_given, 1),
	FUSE_OPT_KEY("subtype=", FUSE_OPT_KEY_KEEP),
	CMDLINE_OPT("clone_fd", clone_fd, 1),
	CMDLINE_OPT("max_idle_threads=%u", max_idle_threads, 0),
	CMDLINE_OPT("max_threads=%u", max_threads, 0),
	FUSE_OPT_END,
};

// Non-options: the first is the mount point, a second one is an error.
int cmdlineProc(void *data, const char *arg, int key, fuse_arg_vector *)
{
	if (key != FUSE_OPT_KEY_NONOPT)
		return 1;
	auto *opts = static_cast<fuse_cmdline_settings *>(data);
	if (opts->mountpoint) {
		fuse_log(FUSE_LOG_ERR, "fuse: invalid argument `%s'\n", arg);
		return -1;
	}
	if (fuse_mnt_parse_fuse_fd(arg) != -1) {
		opts->mountpoint = strdup(arg);
	} else {
		// realpath sizes its own result: no path is cut at a fixed length
		opts->mountpoint = realpath(arg, nullptr);
		if (!opts->mountpoint)
			opts->mountpoint = strdup(arg);
	}
	if (!opts->mountpoint) {
		fuse_log(FUSE_LOG_ERR, "fuse: memory allocation failed\n");
		return -1;
	}
	return 0;
}

// The part of argv[0] after its last "/" ("/" itself when it ends in one).
std::string programBaseName(const char *argv0)
{
	const char *slash = std::strrchr(argv0, '/');
	if (!slash)
		return argv0;
	return slash[1] ? slash + 1 : slash;
}

} // namespace

extern "C" {

int fuse_parse_cmdline_312(struct fuse_arg_vector *args, struct fuse_cmdline_settings *opts)
{
	std::memset(opts, 0, sizeof(*opts));
	opts->max_idle_threads = UINT_MAX;
	opts->max_threads = 10;
	if (fuse_opt_parse(args, opts, kCmdlineTable, cmdlineProc) == -1) {
		// a mount point taken before the failure would otherwise be lost
		std::free(opts->mountpoint);
		opts->mountpoint = nullptr;
		return -1;
	}
	if (!opts->subtype_given && args->argc > 0 && args->argv[0]) {
		const std::string option = "-osubtype=" + programBaseName(args->argv[0]);
		if (fuse_opt_add_arg(args, option.c_str()) == -1)
			return -1;
	}
	return 0;
}

int fuse_parse_cmdline_30(struct fuse_arg_vector *args, struct fuse_cmdline_settings_30 *out)
{
	fuse_cmdline_settings opts;
	const int res = fuse_parse_cmdline_312(args, &opts);
	out->single_thread = opts.single_thread;
	out->foreground = opts.foreground;
	out->debug = opts.debug;
	out->subtype_given = opts.subtype_given;
	out->mountpoint = opts.mountpoint;
	out->print_version = opts.print_version;
	out->print_help = opts.print_help;
	out->clone_fd = opts.clone_fd;
	out->max_idle_threads = opts.max_idle_threads;
	return res;
}

int fuse_parse_cmdline(struct fuse_arg_vector *args, struct fuse_cmdline_settings_30 *opts)
{
	return fuse_parse_cmdline_30(args, opts);
}

void fuse_cmdline_help(void)
{
	printf("    -h   --help            print help\n"
	       "    -V   --version         print version\n"
	       "    -d   -o debug          enable debug output (implies -f)\n"
	       "    -f                     foreground operation\n"
	       "    -s                     disable multi-threaded operation\n"
	       "    -o clone_fd            use separate fuse device fd for each thread\n"
	       "                           (may improve performance)\n"
	       "    -o max_idle_threads    the maximum number of idle worker threads\n"
	       "                           allowed (default: -1)\n"
	       "    -o max_threads         the maximum number of worker threads\n"
	       "                           allowed (default: 10)\n"
	       "\n");
}

int fuse_version(void)
{
	return 317;
}

const char *fuse_pkgversion(void)
{
	return "3.17.4";
}

int liborvelfs_strtol(const char *text, int64_t *value)
{
	if (!text)
		return -EINVAL;
	char *end = nullptr;
	errno = 0;
	const long long parsed = std::strtoll(text, &end, 10);
	if (errno)
		return -errno;
	if (end == text || *end != '\0')
		return -EINVAL;
	*value = parsed;
	return 0;
}

} // extern "C"
