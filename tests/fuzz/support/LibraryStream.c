/* The socket road of the library targets; see LibraryStream.h. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "LibraryStream.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ZVChannel/fuse_wire.h"

struct stream {
	int fd;
	const uint8_t *prefix;
	size_t prefix_size;
	const uint8_t *data;
	size_t size;
};

static int write_all(int fd, const uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return -1;
		p += w;
		n -= (size_t)w;
	}
	return 0;
}

/* The peer's side: what the socket did not take at once, then end of stream. */
static void *feed(void *arg)
{
	struct stream *s = arg;
	if (write_all(s->fd, s->prefix, s->prefix_size) == 0)
		write_all(s->fd, s->data, s->size);
	shutdown(s->fd, SHUT_WR);
	return NULL;
}

/* Queues as much of p as the socket takes without waiting. */
static size_t queue_now(int fd, const uint8_t *p, size_t n)
{
	size_t done = 0;
	while (done < n) {
		ssize_t w = send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			break;
		done += (size_t)w;
	}
	return done;
}

/* Replies are read and dropped, so that the session never blocks on a full socket.
 * One thread serves every input: starting and ending a thread per input
 * costs more than the input's requests. */
static struct {
	pthread_mutex_t lock;
	pthread_cond_t changed;
	int fd;    /* to drain; -1 when idle */
	bool done; /* fd read to its end */
} drainer = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, -1, false};

static void *drain_forever(void *arg)
{
	(void)arg;
	char buf[16384];
	for (;;) {
		pthread_mutex_lock(&drainer.lock);
		while (drainer.fd < 0)
			pthread_cond_wait(&drainer.changed, &drainer.lock);
		int fd = drainer.fd;
		pthread_mutex_unlock(&drainer.lock);
		for (;;) {
			ssize_t n = read(fd, buf, sizeof(buf));
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
		}
		pthread_mutex_lock(&drainer.lock);
		drainer.fd = -1;
		drainer.done = true;
		pthread_cond_broadcast(&drainer.changed);
		pthread_mutex_unlock(&drainer.lock);
	}
	return NULL;
}

static void start_drainer(void)
{
	pthread_t thread;
	if (pthread_create(&thread, NULL, drain_forever, NULL) != 0)
		abort();
	pthread_detach(thread);
}

static void start_draining(int fd)
{
	static pthread_once_t once = PTHREAD_ONCE_INIT;
	pthread_once(&once, start_drainer);
	pthread_mutex_lock(&drainer.lock);
	drainer.fd = fd;
	drainer.done = false;
	pthread_cond_broadcast(&drainer.changed);
	pthread_mutex_unlock(&drainer.lock);
}

static void wait_drained(void)
{
	pthread_mutex_lock(&drainer.lock);
	while (!drainer.done)
		pthread_cond_wait(&drainer.changed, &drainer.lock);
	pthread_mutex_unlock(&drainer.lock);
}

size_t library_stream_init_request(unsigned which, uint8_t *out)
{
	static const struct {
		uint32_t minor;
		uint32_t flags;
		int ext;
	} peers[] = {
		{19, 0x67800000u, 0}, /* the module */
		{40, 0x7FFFFFFFu, 1}, /* everything a current peer may offer */
		{12, 0, 0},
		{11, 0, 0},
		{8, 0, 0},
		{5, 0, 0},
	};
	const unsigned n = sizeof(peers) / sizeof(peers[0]);
	which %= n;
	struct fuse_init_in_ext in;
	memset(&in, 0, sizeof(in));
	in.major = 7;
	in.minor = peers[which].minor;
	in.max_readahead = 0x01000000u;
	in.flags = peers[which].flags;
	size_t body = sizeof(struct fuse_init_in);
	if (peers[which].ext) {
		in.flags2 = 0xFFFFFFFFu;
		body = sizeof(in);
	}
	if (in.minor < 6)
		body = FUSE_COMPAT_INIT_IN_SIZE;
	struct fuse_in_header h;
	memset(&h, 0, sizeof(h));
	h.len = (uint32_t)(sizeof(h) + body);
	h.opcode = FUSE_INIT;
	h.unique = 1;
	memcpy(out, &h, sizeof(h));
	memcpy(out + sizeof(h), &in, body);
	return h.len;
}

void library_stream_run(const uint8_t *prefix, size_t prefix_size, const uint8_t *data, size_t size,
			void (*serve)(int fd, void *arg), void *arg)
{
	struct stream s = {-1, prefix, prefix_size, data, size};
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
		abort();
	s.fd = fds[0];
	/* small stacks: mapping and unmapping big ones dominates a run */
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 256 * 1024);
	/* most inputs fit the socket: queued before the session starts, they
	 * cost no hand-off between threads */
	size_t queued = queue_now(s.fd, s.prefix, s.prefix_size);
	if (queued == s.prefix_size) {
		size_t rest = queue_now(s.fd, s.data, s.size);
		s.prefix_size = 0;
		s.data += rest;
		s.size -= rest;
	} else {
		s.prefix += queued;
		s.prefix_size -= queued;
	}
	const bool feeding = s.prefix_size > 0 || s.size > 0;
	if (!feeding)
		shutdown(s.fd, SHUT_WR);
	pthread_t feeder;
	if (feeding && pthread_create(&feeder, &attr, feed, &s) != 0)
		abort();
	pthread_attr_destroy(&attr);
	start_draining(fds[0]);
	serve(fds[1], arg);
	/* the session closed its descriptor; the peer's reads end with it */
	if (fcntl(fds[1], F_GETFD) != -1)
		abort();
	if (feeding)
		pthread_join(feeder, NULL);
	wait_drained();
	close(fds[0]);
}
