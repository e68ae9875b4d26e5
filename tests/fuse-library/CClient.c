/* A file system's view: only the public headers, compiled as C11. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "orvelfs3/cuse_lowlevel.h"
#include "orvelfs3/fuse_lowlevel.h"

/* Drives a session from C without mounting it or running a loop: it is created, checked as fresh,
   told to exit, checked again and destroyed. The first failed check ends the program with status
   1. */
int darwin_reply_attr(fuse_req_t req);

static void client_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	(void)parent;
	(void)name;
	fuse_reply_err(req, 2);
}

int main(void)
{
	char name[] = "cclient";
	char *argv[] = {name, NULL};
	struct fuse_arg_vector args = {1, argv, 0};
	struct fuse_node_operations ops = {0};
	ops.lookup = client_lookup;

	struct fuse_lowlevel_session *se = fuse_session_new(&args, &ops, sizeof(ops), NULL);
	if (!se) {
		fprintf(stderr, "no session\n");
		return 1;
	}
	if (fuse_session_exited(se) || fuse_session_fd(se) != -1) {
		fprintf(stderr, "unexpected fresh session state\n");
		return 1;
	}
	fuse_session_exit(se);
	if (!fuse_session_exited(se))
		return 1;
	/* the Darwin form resolves to its own symbol */
	int (*volatile darwin)(fuse_req_t) = darwin_reply_attr;
	/* The volatile pointer must be read at run time, so the compiler cannot fold this test away. */
	if (!darwin)
		return 1;
	fuse_session_destroy(se);
	/* The vector starts on the stack with allocated 0; only a heap replacement made during parsing
	   may be freed. */
	if (args.allocated) {
		for (int i = 0; i < args.argc; i++)
			free(args.argv[i]);
		free(args.argv);
	}
	puts("ok");
	return 0;
}
