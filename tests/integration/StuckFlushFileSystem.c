/* A file system that serves one file, "/file", and never answers a flush: a
 * close of the file waits for as long as this process runs. An attacker's tool
 * for the tests of what root's services do with descriptors users send them. */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvelfs3/fuse.h"

static int stuck_getattr(const char *path, struct stat *st, struct fuse_open_info *fi)
{
	(void)fi;
	memset(st, 0, sizeof(*st));
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	}
	if (strcmp(path, "/file") == 0) {
		st->st_mode = S_IFREG | 0644;
		st->st_nlink = 1;
		return 0;
	}
	return -ENOENT;
}

static int stuck_open(const char *path, struct fuse_open_info *fi)
{
	(void)fi;
	return strcmp(path, "/file") == 0 ? 0 : -ENOENT;
}

static int stuck_flush(const char *path, struct fuse_open_info *fi)
{
	(void)path;
	(void)fi;
	for (;;)
		pause();
	return 0;
}

int main(int argc, char *argv[])
{
	struct fuse_path_operations ops;
	memset(&ops, 0, sizeof(ops));
	ops.getattr = stuck_getattr;
	ops.open = stuck_open;
	ops.flush = stuck_flush;
	return fuse_main(argc, argv, &ops, NULL);
}
