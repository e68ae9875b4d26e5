/* Character-device sessions: a device served through the FUSE protocol,
 * opened at "/dev/cuse". */
#ifndef ORVELFS3_CUSE_LOWLEVEL_H
#define ORVELFS3_CUSE_LOWLEVEL_H

#include <stdint.h>

#include "orvelfs3/fuse_lowlevel.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Longest device description: every string with its NUL. */
#define CUSE_DEV_INFO_MAX 4096

struct cuse_info {
	uint32_t dev_major;
	uint32_t dev_minor;
	uint32_t dev_info_argc;
	const char **dev_info_argv;
	uint32_t flags;
};

/* The device's operations; the request forms match the node operations of
 * the same names without the node id. */
struct cuse_node_operations {
	void (*init)(void *userdata, struct fuse_conn_caps *conn);
	void (*init_done)(void *userdata);
	void (*destroy)(void *userdata);
	void (*open)(fuse_req_t req, struct fuse_open_info *fi);
	void (*read)(fuse_req_t req, size_t size, off_t off, struct fuse_open_info *fi);
	void (*write)(fuse_req_t req, const char *buf, size_t size, off_t off, struct fuse_open_info *fi);
	void (*flush)(fuse_req_t req, struct fuse_open_info *fi);
	void (*release)(fuse_req_t req, struct fuse_open_info *fi);
	void (*fsync)(fuse_req_t req, int datasync, struct fuse_open_info *fi);
	void (*ioctl)(fuse_req_t req, unsigned int cmd, void *arg, struct fuse_open_info *fi, unsigned int flags,
		      const void *in_buf, size_t in_bufsz, size_t out_bufsz);
	void (*poll)(fuse_req_t req, struct fuse_open_info *fi, struct fuse_poll_handle *ph);
};

/* A session whose first request must be CUSE_INIT; null on failure. */
struct fuse_lowlevel_session *cuse_lowlevel_new(struct fuse_arg_vector *args, const struct cuse_info *ci,
						const struct cuse_node_operations *clop, void *userdata);

/* Parses the command line, creates the session, opens "/dev/cuse", installs
 * the termination signals and detaches unless in the foreground. Null on
 * failure; *multithreaded is 1 unless -s was given. */
struct fuse_lowlevel_session *cuse_lowlevel_setup(int argc, char *argv[], const struct cuse_info *ci,
						  const struct cuse_node_operations *clop, int *multithreaded,
						  void *userdata);

/* Removes the signal handling and destroys the session. */
void cuse_lowlevel_teardown(struct fuse_lowlevel_session *se);

/* Set-up, loop and teardown: 1 when set-up or the loop failed, else 0. */
int cuse_lowlevel_main(int argc, char *argv[], const struct cuse_info *ci, const struct cuse_node_operations *clop,
		       int multithreaded, void *userdata);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
