// The multi-threaded loop: a pool of workers that grows when the last idle
// one picks up a request and shrinks when too many are idle.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "Alloc.h"
#include "Channel.h"
#include "ListLink.h"
#include "ReceiveWaiter.h"
#include "Session.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {

namespace {

// Serves a session with a pool of threads that each receive a request and process it themselves.
// The calling thread starts the first worker and sleeps until the session exits; workers start
// further ones and retire on their own. The counters and the worker list are shared under one
// lock, which is not held while a request is received or processed. At the end the caller joins
// the workers still listed and returns the session's error, else a worker's. The older entry
// points build settings and forward to the newest.
constexpr uint32_t kDefaultMaxThreads = 10;
// Turns retiring off, so the pool only grows.
constexpr uint32_t kNoIdleLimit = UINT32_MAX;
constexpr uint32_t kMaxIdleThreadsLimit = 100000;

struct LoopState;

// Derives from the link so that a list entry can be cast straight back to its worker. It owns its
// buffer and its channel reference; ch stays null when the worker shares the session's descriptor.
struct Worker : ListLink {
	pthread_t thread{};
	fuse_data_buf buf{};
	fuse_channel *ch = nullptr;
	LoopState *mt = nullptr;

	~Worker()
	{
		fuse_buf_free(&buf);
		fuse_chan_put(ch);
	}
};

// Lives on the stack of fuse_session_loop_mt_312, so no worker may touch it after that function
// returns.
struct LoopState {
	fuse_lowlevel_session *se = nullptr;
	std::mutex lock;
	int numworker = 0;
	// Workers not busy with a request; one handling a forget still counts as available.
	int numavail = 0;
	ListLink workers;
	int error = 0;
	// Set under the lock before joining starts; from then on workers neither start others nor take
	// themselves off the list.
	bool exit = false;
	uint32_t clone_fd = 0;
	uint32_t max_idle = kNoIdleLimit;
	uint32_t max_threads = kDefaultMaxThreads;
};

int startWorker(LoopState *mt);

// A descriptor of its own for a worker, or null to share the session's.
fuse_channel *cloneChannel(LoopState *mt)
{
	fuse_lowlevel_session *se = mt->se;
	int fd = -1;
	// A custom io without clone_fd leaves fd at -1 and so ends in the fallback below.
	if (se->io) {
		if (se->io->clone_fd)
			fd = se->io->clone_fd(se->fd);
	} else {
		fd = fcntl(se->fd, F_DUPFD_CLOEXEC, 0);
		if (fd == -1)
			fuse_log(FUSE_LOG_ERR, "fuse: failed to set CLOEXEC: %s\n", strerror(errno));
	}
	if (fd != -1) {
		std::unique_ptr<fuse_channel> ch = tryMake<fuse_channel>();
		if (ch) {
			ch->fd = fd;
			return ch.release();
		}
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate channel\n");
		close(fd);
	}
	fuse_log(FUSE_LOG_ERR, "fuse: trying to continue without -o clone_fd.\n");
	// One failure turns cloning off for the workers started later too.
	mt->clone_fd = 0;
	return nullptr;
}

// Forgets get no reply, so workers handling them are not counted as busy. A descriptor-backed or
// too short buffer has no header to read here and counts as an ordinary request.
bool isForgetLike(const fuse_data_buf &buf)
{
	if ((buf.flags & FUSE_BUF_IS_FD) || buf.size < sizeof(fuse_in_header))
		return false;
	fuse_in_header in;
	std::memcpy(&in, buf.mem, sizeof(in));
	return in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET;
}

void *workerMain(void *arg)
{
	auto *w = static_cast<Worker *>(arg);
	LoopState *mt = w->mt;
	fuse_lowlevel_session *se = mt->se;
	// Watches the wake descriptor too, so that a worker waiting for a request notices the
	// session's exit.
	ReceiveWaiter waiter(w->ch ? w->ch->fd : se->fd, se->wake_fd);

	while (!fuse_session_exited(se)) {
		const int res = sessionReceive(se, &w->buf, w->ch, true, waiter.usable() ? &waiter : nullptr);
		if (res == -EINTR)
			continue;
		// Zero is a plain end, a negative value an error to report. Either way the whole session
		// stops, not just this worker.
		if (res <= 0) {
			if (res < 0) {
				std::lock_guard guard(mt->lock);
				mt->error = res;
			}
			sessionExit(se);
			break;
		}

		// Worked out once, before processing, so that the decrement and the later increment of
		// numavail match.
		const bool forgetLike = isForgetLike(w->buf);
		{
			std::lock_guard guard(mt->lock);
			// a request read while shutting down is still answered below
			if (!mt->exit) {
				if (!forgetLike) {
					// If this was the last idle worker, another is started before processing so
					// that someone keeps receiving. With one worker, numavail drops from 1 to 0
					// and the new one brings it back to 1.
					mt->numavail--;
					if (mt->numavail == 0 && static_cast<uint32_t>(mt->numworker) < mt->max_threads)
						startWorker(mt);
				} else if (mt->numavail == 0 &&
					   static_cast<uint32_t>(mt->numworker) < mt->max_threads) {
					startWorker(mt);
				}
			} else if (!forgetLike) {
				// Still counted, because the increment after processing happens during shutdown as
				// well.
				mt->numavail--;
			}
		}

		sessionProcess(se, &w->buf, w->ch);

		std::unique_lock guard(mt->lock);
		if (!forgetLike)
			mt->numavail++;
		// With max_idle 2, a third idle worker leaves. The last worker stays, and none leaves once
		// joining has begun.
		if (mt->max_idle != kNoIdleLimit && static_cast<uint32_t>(mt->numavail) > mt->max_idle &&
		    mt->numworker > 1 && !mt->exit) {
			w->unlink();
			mt->numworker--;
			mt->numavail--;
			guard.unlock();
			// Off the list, this thread will not be joined, so it detaches itself. After the
			// unlock it must not use mt, as the loop may already be returning.
			pthread_detach(pthread_self());
			std::unique_ptr<Worker> freed(w);
			return nullptr;
		}
	}
	return nullptr;
}

// Under mt->lock.
int startWorker(LoopState *mt)
{
	std::unique_ptr<Worker> w = tryMake<Worker>();
	if (!w) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate worker structure\n");
		return -1;
	}
	// Both mt and ch must be set before the thread starts, because workerMain reads them at once.
	w->mt = mt;
	if (mt->clone_fd)
		w->ch = cloneChannel(mt);
	// On failure the worker is freed and nothing has been counted. A thread that does start cannot
	// reach the counters until the caller releases the lock.
	if (fuse_start_thread(&w->thread, workerMain, w.get()) != 0)
		return -1;
	mt->workers.next->prev = w.get();
	w->next = mt->workers.next;
	w->prev = &mt->workers;
	mt->workers.next = w.release();
	mt->numworker++;
	mt->numavail++;
	return 0;
}

// Sleeps until the session exits; the workers wake the same way.
void waitForExit(fuse_lowlevel_session *se)
{
	// The loop repeats the test because poll may return early, for example on a signal.
	while (!fuse_session_exited(se)) {
		pollfd wake{se->wake_fd, POLLIN, 0};
		poll(&wake, 1, -1);
	}
}

} // namespace

} // namespace orvelfs3

using namespace orvelfs3;

extern "C" {

int fuse_session_loop_mt_312(struct fuse_lowlevel_session *se, struct fuse_loop_settings *settings)
{
	// Owns only settings created here; the caller's are left alone.
	std::unique_ptr<fuse_loop_settings, decltype(&fuse_loop_cfg_destroy)> created(nullptr,
										      &fuse_loop_cfg_destroy);
	if (settings) {
		if (fuse_loop_cfg_verify(settings) != 0)
			return -EINVAL;
	} else {
		created.reset(fuse_loop_cfg_create());
		if (!created)
			return -ENOMEM;
		settings = created.get();
	}

	LoopState mt;
	mt.se = se;
	mt.clone_fd = settings->clone_fd;
	mt.max_idle = settings->max_idle_threads;
	mt.max_threads = settings->max_threads ? settings->max_threads : 1;

	int res;
	{
		std::lock_guard guard(mt.lock);
		res = startWorker(&mt);
	}
	if (res == 0)
		waitForExit(se);

	std::unique_lock guard(mt.lock);
	mt.exit = true;
	while (!mt.workers.empty()) {
		auto *w = static_cast<Worker *>(mt.workers.next);
		// joined without the lock, which the worker may still need
		guard.unlock();
		// The worker stays listed and allocated until its thread has ended; with exit set it
		// cannot free itself meanwhile.
		pthread_join(w->thread, nullptr);
		guard.lock();
		w->unlink();
		std::unique_ptr<Worker> freed(w);
	}
	if (res == 0)
		res = mt.error;
	guard.unlock();

	// Read before the reset. It takes precedence over a worker's receive error.
	const int error = se->error.load();
	fuse_session_reset(se);
	return error != 0 ? error : res;
}

int fuse_session_loop_mt_32(struct fuse_lowlevel_session *se, struct fuse_loop_settings_32 *old_settings)
{
	if (!old_settings)
		return fuse_session_loop_mt_312(se, nullptr);
	std::unique_ptr<fuse_loop_settings, decltype(&fuse_loop_cfg_destroy)> settings(fuse_loop_cfg_create(),
										       &fuse_loop_cfg_destroy);
	if (!settings)
		return ENOMEM;
	fuse_loop_cfg_convert(settings.get(), old_settings);
	return fuse_session_loop_mt_312(se, settings.get());
}

// A positive clone_fd counts as 1, anything else as 0.
int fuse_session_loop_mt_31(struct fuse_lowlevel_session *se, int clone_fd)
{
	fuse_loop_settings settings{FUSE_LOOP_SETTINGS_VERSION, clone_fd > 0 ? 1u : 0u, kNoIdleLimit,
				    kDefaultMaxThreads};
	return fuse_session_loop_mt_312(se, &settings);
}

// Returns null when out of memory; the caller releases the result with fuse_loop_cfg_destroy.
struct fuse_loop_settings *fuse_loop_cfg_create(void)
{
	std::unique_ptr<fuse_loop_settings> settings = tryMake<fuse_loop_settings>();
	if (settings)
		*settings = {FUSE_LOOP_SETTINGS_VERSION, 0, kNoIdleLimit, kDefaultMaxThreads};
	return settings.release();
}

void fuse_loop_cfg_destroy(struct fuse_loop_settings *settings)
{
	std::unique_ptr<fuse_loop_settings> owned(settings);
}

int fuse_loop_cfg_verify(struct fuse_loop_settings *settings)
{
	return settings && settings->version == FUSE_LOOP_SETTINGS_VERSION ? 0 : -EINVAL;
}

// Values that are not accepted leave the earlier setting in place: UINT32_MAX silently, anything
// else above 100000 with a log message.
void fuse_loop_cfg_set_idle_threads(struct fuse_loop_settings *settings, unsigned int value)
{
	if (value == kNoIdleLimit)
		return;
	if (value > kMaxIdleThreadsLimit) {
		fuse_log(FUSE_LOG_ERR, "Ignoring invalid max threads value %u > max (%u).\n", value,
			 kMaxIdleThreadsLimit);
		return;
	}
	settings->max_idle_threads = value;
}

void fuse_loop_cfg_set_max_threads(struct fuse_loop_settings *settings, unsigned int value)
{
	settings->max_threads = value;
}

void fuse_loop_cfg_set_clone_fd(struct fuse_loop_settings *settings, unsigned int value)
{
	settings->clone_fd = value;
}

// max_threads is not carried over and keeps its value, 10 after fuse_loop_cfg_create. The idle
// limit passes through the setter's range check.
void fuse_loop_cfg_convert(struct fuse_loop_settings *settings, struct fuse_loop_settings_32 *old_settings)
{
	fuse_loop_cfg_set_idle_threads(settings, old_settings->max_idle_threads);
	fuse_loop_cfg_set_clone_fd(settings, old_settings->clone_fd);
}

// Returns 0 or -1, not an error number.
int fuse_start_thread(pthread_t *thread_out, void *(*start)(void *), void *arg)
{
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	// The whole string must be a positive decimal number, so "1M" is refused. A bad value is only
	// logged, and the thread gets the default stack size.
	if (const char *stack = std::getenv("FUSE_THREAD_STACK")) {
		char *end = nullptr;
		errno = 0;
		const long size = std::strtol(stack, &end, 10);
		if (errno || end == stack || *end || size <= 0)
			fuse_log(FUSE_LOG_ERR, "fuse: invalid stack size: %s\n", stack);
		else if (pthread_attr_setstacksize(&attr, static_cast<size_t>(size)) != 0)
			fuse_log(FUSE_LOG_ERR, "fuse: could not set stack size: %ld\n", size);
	}

	// termination signals belong to the signal thread or the main thread
	sigset_t block;
	sigset_t old;
	sigemptyset(&block);
	sigaddset(&block, SIGHUP);
	sigaddset(&block, SIGINT);
	sigaddset(&block, SIGQUIT);
	sigaddset(&block, SIGTERM);
	// A new thread inherits its creator's mask, so the signals are blocked just around the
	// creation and the caller's own mask is then restored.
	pthread_sigmask(SIG_BLOCK, &block, &old);
	const int err = pthread_create(thread_out, &attr, start, arg);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	pthread_attr_destroy(&attr);
	if (err != 0) {
		fuse_log(FUSE_LOG_ERR, "fuse: error creating thread: %s\n", strerror(err));
		return -1;
	}
	return 0;
}

} // extern "C"
