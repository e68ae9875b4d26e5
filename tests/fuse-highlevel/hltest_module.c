/* A stacking module loaded by name: reports every entry as owned by user
 * 4242, and passes everything else down. */
#include <errno.h>
#include <stdio.h>

#include "orvelfs3/fuse.h"

/* Builds a filesystem layer over exactly one lower layer. The factory passes next[0] to
   fuse_fs_new as user data, and each callback fetches it back through the current context to
   forward the call. Init returns that same pointer, so it remains the user data that destroy
   receives. */
static struct fuse_fs *next_layer(void)
{
	return fuse_get_context()->user_data;
}

static int owner_getattr(const char *path, struct stat *st, struct fuse_open_info *fi)
{
	int res = fuse_fs_getattr(next_layer(), path, st, fi);
	/* Only a successful getattr has filled st, so a failure passes through with st untouched here. */
	if (res == 0)
		st->st_uid = 4242;
	return res;
}

static int owner_getxattr(const char *path, const char *name, char *value, size_t size)
{
	return fuse_fs_getxattr(next_layer(), path, name, value, size);
}

static void *owner_init(struct fuse_conn_caps *conn, struct fuse_fs_config *cfg)
{
	struct fuse_fs *next = next_layer();
	fuse_fs_init(next, conn, cfg);
	return next;
}

static void owner_destroy(void *user_data)
{
	fuse_fs_destroy(user_data);
}

static struct fuse_fs *owner_factory(struct fuse_arg_vector *args, struct fuse_fs *next[])
{
	(void)args;
	/* next is a null-ended array: an empty one and one with a second entry are both refused. */
	if (!next[0] || next[1]) {
		fprintf(stderr, "hltest: exactly one next filesystem required\n");
		return NULL;
	}
	static const struct fuse_path_operations ops = {
		.getattr = owner_getattr,
		.getxattr = owner_getxattr,
		.init = owner_init,
		.destroy = owner_destroy,
	};
	return fuse_fs_new(&ops, sizeof(ops), next[0]);
}

fuse_module_factory_t fuse_module_hltest_factory = owner_factory;
