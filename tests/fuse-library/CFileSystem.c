/* A low-level file system as a client writes one: only the public headers,
 * C11, its own main over the command line, mounting, daemonising, the
 * signal handlers and the multi-threaded loop. It answers STATFS and WRITE
 * and asks for 4 MiB writes, so a request can outgrow the first buffer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>

#include "orvelfs3/fuse_lowlevel.h"
#include "orvelfs3/fuse_opt.h"

static void cfs_init(void *userdata, struct fuse_conn_caps *conn)
{
	(void)userdata;
	conn->max_write = 4u << 20;
}

static void cfs_statfs(fuse_req_t req, fuse_ino_t ino)
{
	(void)ino;
	struct statvfs st;
	memset(&st, 0, sizeof(st));
	st.f_bsize = 4096;
	st.f_namemax = 255;
	fuse_reply_statfs(req, &st);
}

static void cfs_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
		      struct fuse_open_info *fi)
{
	(void)ino;
	(void)off;
	(void)fi;
	/* the last byte proves the whole body arrived */
	fuse_reply_write(req, size && buf[size - 1] == 'z' ? size : 0);
}

int main(int argc, char *argv[])
{
	struct fuse_arg_vector args = FUSE_ARGS_INIT(argc, argv);
	struct fuse_cmdline_settings opts;
	struct fuse_node_operations ops;
	struct fuse_lowlevel_session *se = NULL;
	int signals_first;
	int handlers_set = 0;
	int ret = 1;

	memset(&ops, 0, sizeof(ops));
	ops.init = cfs_init;
	ops.statfs = cfs_statfs;
	ops.write = cfs_write;

	if (fuse_parse_cmdline_312(&args, &opts) != 0)
		return 1;
	if (opts.print_help) {
		printf("usage: %s [options] <mountpoint>\n\n", argv[0]);
		fuse_cmdline_help();
		fuse_lowlevel_help();
		ret = 0;
		goto out;
	}
	if (opts.print_version) {
		printf("FUSE library version %s\n", fuse_pkgversion());
		fuse_lowlevel_version();
		ret = 0;
		goto out;
	}
	if (!opts.mountpoint) {
		fprintf(stderr, "error: no mountpoint specified\n");
		ret = 2;
		goto out;
	}
	se = fuse_session_new(&args, &ops, sizeof(ops), NULL);
	if (!se) {
		ret = 3;
		goto out;
	}
	/* as many file systems do: the handlers first, so that a signal during
	 * mounting is caught */
	signals_first = getenv("CFS_SIGNALS_FIRST") != NULL;
	if (signals_first) {
		if (fuse_set_signal_handlers(se) != 0) {
			ret = 6;
			goto out;
		}
		handlers_set = 1;
	}
	if (fuse_session_mount(se, opts.mountpoint) != 0) {
		ret = 4;
		goto out;
	}
	if (fuse_daemonize(opts.foreground) != 0) {
		ret = 5;
		goto unmount;
	}
	if (!signals_first) {
		if (fuse_set_signal_handlers(se) != 0) {
			ret = 6;
			goto unmount;
		}
		handlers_set = 1;
	}
	if (opts.single_thread) {
		ret = fuse_session_loop(se);
	} else {
		struct fuse_loop_settings *cfg = fuse_loop_cfg_create();
		fuse_loop_cfg_set_clone_fd(cfg, opts.clone_fd);
		fuse_loop_cfg_set_idle_threads(cfg, opts.max_idle_threads);
		fuse_loop_cfg_set_max_threads(cfg, opts.max_threads);
		ret = fuse_session_loop_mt_312(se, cfg);
		fuse_loop_cfg_destroy(cfg);
	}
	fprintf(stderr, "loop returned %d\n", ret);
	fuse_remove_signal_handlers(se);
	handlers_set = 0;
unmount:
	fuse_session_unmount(se);
out:
	if (handlers_set)
		fuse_remove_signal_handlers(se);
	fuse_session_destroy(se);
	free(opts.mountpoint);
	fuse_opt_free_args(&args);
	return ret ? 1 : 0;
}
