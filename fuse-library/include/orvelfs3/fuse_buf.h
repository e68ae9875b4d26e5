/* Data buffers: memory or a descriptor, and vectors of them with a cursor. */
#ifndef ORVELFS3_FUSE_BUF_H
#define ORVELFS3_FUSE_BUF_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "orvelfs3/fuse_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

#define FUSE_BUF_IS_FD (1u << 1)
#define FUSE_BUF_FD_SEEK (1u << 2)
#define FUSE_BUF_FD_RETRY (1u << 3)

struct fuse_data_buf {
	uint64_t size;     /* bytes in the buffer */
	uint32_t flags;    /* FUSE_BUF_* */
	void *mem;
	int32_t fd;
	int64_t pos;       /* with FUSE_BUF_FD_SEEK */
	uint64_t mem_size; /* allocated size of mem */
};

struct fuse_data_bufvec {
	size_t count;
	size_t idx;
	size_t off; /* never beyond buf[idx].size */
	struct fuse_data_buf buf[1];
};

FUSE_STATIC_ASSERT(sizeof(struct fuse_data_buf) == 48, "fuse_data_buf is 48 bytes");
FUSE_STATIC_ASSERT(offsetof(struct fuse_data_buf, mem) == 16, "mem at 16");
FUSE_STATIC_ASSERT(offsetof(struct fuse_data_buf, pos) == 32, "pos at 32");

/* Sum of the sizes; saturates at UINT64_MAX. */
uint64_t fuse_buf_size(const struct fuse_data_bufvec *bufv);

/* Copies from src's cursor to dst's cursor until one is exhausted or a
 * transfer comes back short; returns the count or a negative errno when the
 * first transfer failed. flags is ignored. */
ssize_t fuse_buf_copy(struct fuse_data_bufvec *dst, struct fuse_data_bufvec *src, int flags);

/* Frees memory that the loops' receive allocated. */
void fuse_buf_free(struct fuse_data_buf *buf);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
