/* A path-interface file system as a client writes one: only the public
 * headers, C11 and the one-call main, so its exit status is main's. With
 * CMAIN_ROOT_FAILS set its root cannot be read (EIO, or ENOENT when it says
 * "ENOENT"), or with "nomode" its attributes lack a mode (a getattr that
 * forgot it), so no volume can be set up.
 * CMAIN_INIT_SLEEP, CMAIN_STATFS_SLEEP and CMAIN_GETATTR_SLEEP make its init,
 * its first statfs and its root's first getattr take that many seconds (a
 * signal cuts the sleep short), as a slow one does. CMAIN_INIT_ENDS "abort"
 * or "exit" makes its init end the process, as a crashing one does. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvelfs3/fuse.h"

static void cmain_sleep(const char *variable, const char *what);

static int cmain_getattr(const char *path, struct stat *st, struct fuse_open_info *fi)
{
	static int asked;
	(void)fi;
	if (strcmp(path, "/") != 0)
		return -ENOENT;
	if (!asked++)
		cmain_sleep("CMAIN_GETATTR_SLEEP", "getattr");
	const char *fails = getenv("CMAIN_ROOT_FAILS");
	memset(st, 0, sizeof(*st));
	if (fails && strcmp(fails, "nomode") == 0)
		return 0;
	if (fails)
		return strcmp(fails, "ENOENT") == 0 ? -ENOENT : -EIO;
	st->st_mode = S_IFDIR | 0755;
	st->st_nlink = 2;
	return 0;
}

static void cmain_sleep(const char *variable, const char *what)
{
	const char *seconds = getenv(variable);
	if (!seconds)
		return;
	fprintf(stderr, "cmain: %s sleeps %s s\n", what, seconds);
	sleep((unsigned)atoi(seconds));
	fprintf(stderr, "cmain: %s woke\n", what);
}

static void *cmain_init(struct fuse_conn_caps *conn, struct fuse_fs_config *cfg)
{
	(void)conn;
	(void)cfg;
	cmain_sleep("CMAIN_INIT_SLEEP", "init");
	const char *ends = getenv("CMAIN_INIT_ENDS");
	if (ends && strcmp(ends, "abort") == 0)
		abort();
	if (ends && strcmp(ends, "exit") == 0)
		exit(3);
	return NULL;
}

static int cmain_statfs(const char *path, fuse_fs_statfs_t *st)
{
	static int asked;
	(void)path;
	if (!asked++)
		cmain_sleep("CMAIN_STATFS_SLEEP", "statfs");
	memset(st, 0, sizeof(*st));
	st->f_bsize = 4096;
	return 0;
}

int main(int argc, char *argv[])
{
	struct fuse_path_operations ops;
	memset(&ops, 0, sizeof(ops));
	ops.getattr = cmain_getattr;
	if (getenv("CMAIN_INIT_SLEEP") || getenv("CMAIN_INIT_ENDS"))
		ops.init = cmain_init;
	if (getenv("CMAIN_STATFS_SLEEP"))
		ops.statfs = cmain_statfs;
	return fuse_main(argc, argv, &ops, NULL);
}
