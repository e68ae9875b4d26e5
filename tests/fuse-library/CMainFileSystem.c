/* A path-interface file system as a client writes one: only the public
 * headers, C11 and the one-call main, so its exit status is main's. With
 * CMAIN_ROOT_FAILS set its root cannot be read, so no volume can be set up. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "orvelfs3/fuse.h"

static int cmain_getattr(const char *path, struct stat *st, struct fuse_open_info *fi)
{
	(void)fi;
	if (strcmp(path, "/") != 0)
		return -ENOENT;
	if (getenv("CMAIN_ROOT_FAILS"))
		return -EIO;
	memset(st, 0, sizeof(*st));
	st->st_mode = S_IFDIR | 0755;
	st->st_nlink = 2;
	return 0;
}

int main(int argc, char *argv[])
{
	struct fuse_path_operations ops;
	memset(&ops, 0, sizeof(ops));
	ops.getattr = cmain_getattr;
	return fuse_main(argc, argv, &ops, NULL);
}
