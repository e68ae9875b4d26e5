/* The library's side of the socket road, shared by the targets that feed a
 * library session a peer's byte stream: a stream socket, a thread feeding
 * what the socket did not take at once, and one draining the replies. */
#ifndef ORVELFS_FUZZ_LIBRARY_STREAM_H
#define ORVELFS_FUZZ_LIBRARY_STREAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A valid INIT request of peer `which` (taken modulo the peers known: the
 * module's 7.19, everything a 7.40 peer may offer, and older minors) into
 * `out`, which holds a header and a fuse_init_in_ext; returns its length. */
size_t library_stream_init_request(unsigned which, uint8_t *out);

/* Serves `prefix` then `data` to `serve`, which gets the session's end of the
 * socket and must close it before it returns; the peer's end sees the stream
 * end after the data. Aborts when the descriptor is still open after serve. */
void library_stream_run(const uint8_t *prefix, size_t prefix_size, const uint8_t *data, size_t size,
			void (*serve)(int fd, void *arg), void *arg);

#ifdef __cplusplus
}
#endif

#endif
