// Mounting an instance, and the one-call main that parses the command line,
// creates, mounts, serves and tears down a file system.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "../Session.h"
#include "Instance.h"
#include "orvelfs3/fuse_opt.h"

namespace {

// Exit codes of the one-call main.
enum MainResult {
	kServed = 0,
	kBadCommandLine = 1,
	kNoMountpoint = 2,
	kNotCreated = 3,
	kNotMounted = 4,
	kNotDaemonized = 5,
	kNoSignalHandlers = 6,
	kNoLoopSettings = 7,
	kLoopFailed = 8,
};

// A stop the user asked for (SIGHUP, SIGINT, SIGTERM) ends the loop with the
// signal's number; that is a clean end, not a failure.
int loopResult(int res)
{
	if (res == 0 || res == SIGHUP || res == SIGINT || res == SIGTERM)
		return kServed;
	return kLoopFailed;
}

bool stoppedBySignal(const fuse_instance *f)
{
	const int err = f->session->error.load();
	return err == SIGHUP || err == SIGINT || err == SIGTERM;
}

int serve(fuse_instance *f, const fuse_cmdline_settings &opts)
{
	if (opts.single_thread)
		return loopResult(fuse_loop(f));
	std::unique_ptr<fuse_loop_settings, decltype(&fuse_loop_cfg_destroy)> settings(fuse_loop_cfg_create(),
										      &fuse_loop_cfg_destroy);
	if (!settings)
		return kNoLoopSettings;
	fuse_loop_cfg_set_clone_fd(settings.get(), static_cast<unsigned>(opts.clone_fd));
	fuse_loop_cfg_set_idle_threads(settings.get(), opts.max_idle_threads);
	fuse_loop_cfg_set_max_threads(settings.get(), opts.max_threads);
	return loopResult(fuse_loop_mt_312(f, settings.get()));
}

} // namespace

extern "C" {

int fuse_mount(struct fuse_instance *f, const char *mountpoint)
{
	return fuse_session_mount(f->session, mountpoint);
}

void fuse_unmount(struct fuse_instance *f)
{
	fuse_session_unmount(f->session);
}

int fuse_main_real_versioned(int argc, char *argv[], const struct fuse_path_operations *op, size_t op_size,
			     const struct fuse_version_record *version, void *user_data)
{
	fuse_arg_vector args{argc, argv, 0};
	fuse_cmdline_settings opts{};
	if (fuse_parse_cmdline_312(&args, &opts) != 0) {
		fuse_opt_free_args(&args);
		return kBadCommandLine;
	}
	int res = kServed;
	if (opts.print_version) {
		std::printf("FUSE library version %s\n", fuse_pkgversion());
		fuse_lowlevel_version();
	} else if (opts.print_help) {
		if (args.argv[0][0] != '\0')
			std::printf("usage: %s [options] <mountpoint>\n\n", args.argv[0]);
		std::printf("FUSE options:\n");
		fuse_cmdline_help();
		fuse_lib_help(&args);
	} else if (!opts.mountpoint) {
		fuse_log(FUSE_LOG_ERR, "error: no mountpoint specified\n");
		res = kNoMountpoint;
	} else if (fuse_instance *f = _fuse_new_31(&args, op, op_size, version, user_data); !f) {
		res = kNotCreated;
	} else {
		if (fuse_mount(f, opts.mountpoint) != 0) {
			res = kNotMounted;
		} else {
			if (fuse_daemonize(opts.foreground) != 0) {
				res = kNotDaemonized;
			} else if (fuse_set_signal_handlers(f->session) != 0) {
				res = kNoSignalHandlers;
			} else {
				res = serve(f, opts);
				fuse_remove_signal_handlers(f->session);
				// the loop may end (the peer gone) before the mount
				// program's status arrives: a mount that failed is
				// reported as such, unless the user stopped it first
				if (res != kNoLoopSettings && orvelfs3::mountStatus(f->session, !stoppedBySignal(f)) == -1)
					res = kNotMounted;
			}
			fuse_unmount(f);
		}
		fuse_destroy(f);
	}
	std::free(opts.mountpoint);
	fuse_opt_free_args(&args);
	return res;
}

int fuse_main_real_30(int argc, char *argv[], const struct fuse_path_operations *op, size_t op_size,
		      void *user_data)
{
	const fuse_version_record zero{};
	return fuse_main_real_versioned(argc, argv, op, op_size, &zero, user_data);
}

int fuse_main_real(int argc, char *argv[], const struct fuse_path_operations *op, size_t op_size, void *user_data)
{
	return fuse_main_real_30(argc, argv, op, op_size, user_data);
}

} // extern "C"
