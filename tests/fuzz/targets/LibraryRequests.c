/* The library's receive and request processing with the example memfs behind
 * it, fed a peer's byte stream over a stream socket exactly as a mounted
 * memfs reads it. FUZZ_WITH_INIT: the input is the whole stream, INIT
 * included. Otherwise the first input byte picks a valid INIT of one peer
 * (the module's 7.19, 7.40, or an older minor) and the rest follows it. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "LibraryStream.h"
#include "ZVChannel/fuse_wire.h"

/* Files of at most 16 MiB keep one input's memory small; sizes beyond are
 * refused by memfs as they would be beyond its real maximum. */
#define MEMFS_MAX_FILE_SIZE (1ULL << 24)
#define main memfs_main
#include "memfs.c"
#undef main

int LLVMFuzzerInitialize(int *argc, char ***argv);
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* The library's log lines (one per broken stream) would slow every run. */
static void quiet(enum fuse_log_level level, const char *fmt, va_list ap)
{
	(void)level;
	(void)fmt;
	(void)ap;
}

int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	fuse_set_log_func(quiet);
	return 0;
}

/* memfs serves the session's end of the socket, as a mounted memfs would. */
static void serve_memfs(int fd, void *arg)
{
	(void)arg;
	char fd_text[16];
	snprintf(fd_text, sizeof(fd_text), "%d", fd);
	char *argv[] = {"memfs", "--single", "--fd", fd_text, NULL};
	memfs_main(4, argv);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
#ifdef FUZZ_WITH_INIT
	library_stream_run(NULL, 0, data, size, serve_memfs, NULL);
#else
	if (size == 0)
		return 0;
	uint8_t init[sizeof(struct fuse_in_header) + sizeof(struct fuse_init_in_ext)];
	const size_t init_size = library_stream_init_request(data[0], init);
	library_stream_run(init, init_size, data + 1, size - 1, serve_memfs, NULL);
#endif
	/* every input starts from an empty file system */
	memfs_destroy(NULL);
	return 0;
}
