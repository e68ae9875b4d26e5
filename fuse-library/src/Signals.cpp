// Termination and crash signals. Termination signals reach a signal thread
// through a pipe written by an async-signal-safe handler; that thread ends
// the registered session. Crash signals log a backtrace and abort.
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "Session.h"

namespace orvelfs3 {

namespace {

constexpr std::array<int, 3> kTermSignals = {SIGHUP, SIGINT, SIGTERM};
constexpr std::array<int, 6> kCrashSignals = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV};
constexpr int kMaxBacktrace = 1048576;

std::atomic<fuse_lowlevel_session *> registered{nullptr};
// Held while the registration changes and while the signal thread takes its
// reference: once a program removed the handlers it may destroy the session,
// and an unmount in progress (whose end may end the loop first) still uses it.
std::mutex registration;

// Per termination signal: whether its source is live and the action the
// program had, which the handler passes the signal on to.
struct Source {
	bool active = false;
	struct sigaction previous{};
};
std::array<Source, kTermSignals.size()> sources;
std::atomic<bool> sourceActive[kTermSignals.size()];

int signalPipe[2] = {-1, -1};
std::once_flag signalThreadOnce;
bool signalThreadRunning = false;

void *backtraceBuffer[kMaxBacktrace];

void termHandler(int sig, siginfo_t *info, void *context)
{
	const int saved = errno;
	const unsigned char byte = static_cast<unsigned char>(sig);
	if (signalPipe[1] != -1) {
		[[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
	}
	for (size_t i = 0; i < kTermSignals.size(); i++) {
		if (kTermSignals[i] != sig || !sourceActive[i].load())
			continue;
		const struct sigaction &prev = sources[i].previous;
		if (prev.sa_flags & SA_SIGINFO) {
			if (prev.sa_sigaction)
				prev.sa_sigaction(sig, info, context);
		} else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
			prev.sa_handler(sig);
		}
	}
	errno = saved;
}

void doNothing(int) {}

// A file system whose init does not return holds its loop for good: with
// nothing mounted, the stop it was asked for ends the process, with the
// status a shell gives a process that signal ended.
void endDespiteInit(fuse_lowlevel_session *se, int signal)
{
	constexpr int kGraceMs = 2000;
	for (int waited = 0; waited < kGraceMs && se->in_init.load(); waited += 50)
		usleep(50 * 1000);
	if (!se->in_init.load())
		return;
	fuse_log(FUSE_LOG_ERR, "fuse: the file system's init did not return\n");
	_exit(128 + signal);
}

// The signal queue: one signal at a time, off the thread it arrived on.
void *signalThreadMain(void *)
{
	unsigned char byte;
	for (;;) {
		const ssize_t n = read(signalPipe[0], &byte, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return nullptr;
		fuse_lowlevel_session *se = nullptr;
		{
			std::lock_guard guard(registration);
			se = registered.load();
			if (se)
				fuse_session_get(se);
		}
		if (!se)
			continue;
		if (endPendingMount(se)) {
			fuse_log(FUSE_LOG_ERR, "fuse: mount attempt ended by signal %d\n", byte);
			se->error = byte;
			sessionExit(se);
			endDespiteInit(se, byte);
			fuse_session_put(se);
			continue;
		}
		// recorded before the unmount, whose end of the channel may end
		// the loop before this thread runs again
		const int previous = se->error.exchange(byte);
		if (unmountSession(se) == 0) {
			// the loop ends even when there was nothing to unmount
			sessionExit(se);
		} else {
			// a volume still in use stays mounted and served: ending the
			// loop would leave it answering nothing and lose writes through
			// its open files
			int recorded = byte;
			se->error.compare_exchange_strong(recorded, previous);
		}
		fuse_session_put(se);
	}
}

void startSignalThread()
{
	if (pipe2(signalPipe, O_CLOEXEC) != 0)
		return;
	fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
	pthread_t thread;
	if (fuse_start_thread(&thread, signalThreadMain, nullptr) != 0) {
		close(signalPipe[0]);
		close(signalPipe[1]);
		signalPipe[0] = signalPipe[1] = -1;
		return;
	}
	pthread_detach(thread);
	signalThreadRunning = true;
}

// Falls back to the program's own actions when no thread can take the
// signals, so that they still end the process.
void removeTermSources();

void printFailure(const char *what)
{
	fprintf(stderr, "%s: %s\n", what, strerror(errno));
}

// Installs handler for sig when the current action is the default one.
int setOneHandler(int sig, void (*handler)(int), bool resetOnDelivery)
{
	struct sigaction old;
	if (sigaction(sig, nullptr, &old) == -1) {
		printFailure("fuse: cannot get old signal handler");
		return -1;
	}
	if (old.sa_handler != SIG_DFL)
		return 0;
	struct sigaction sa;
	std::memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	if (resetOnDelivery)
		sa.sa_flags = SA_RESETHAND;
	if (sigaction(sig, &sa, nullptr) == -1) {
		printFailure("fuse: cannot set signal handler");
		return -1;
	}
	return 0;
}

// Restores the default action where handler is installed.
void removeOneHandler(int sig, void (*handler)(int))
{
	struct sigaction old;
	if (sigaction(sig, nullptr, &old) == -1) {
		printFailure("fuse: cannot get old signal handler");
		return;
	}
	if (old.sa_handler != handler)
		return;
	struct sigaction sa;
	std::memset(&sa, 0, sizeof(sa));
	sa.sa_handler = SIG_DFL;
	sigemptyset(&sa.sa_mask);
	if (sigaction(sig, &sa, nullptr) == -1)
		printFailure("fuse: cannot set signal handler");
}

// Async-signal-safe: write(2) of a decimal number.
void writeNumberLine(const char *prefix, int value)
{
	char text[64];
	size_t len = std::strlen(prefix);
	std::memcpy(text, prefix, len);
	char digits[16];
	size_t n = 0;
	unsigned v = value < 0 ? static_cast<unsigned>(-value) : static_cast<unsigned>(value);
	do {
		digits[n++] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v && n < sizeof(digits));
	if (value < 0)
		text[len++] = '-';
	while (n)
		text[len++] = digits[--n];
	text[len++] = '\n';
	[[maybe_unused]] ssize_t w = write(STDERR_FILENO, text, len);
}

void crashHandler(int sig)
{
	if (fuse_lowlevel_session *se = registered.load()) {
		se->exited = 1;
		if (se->wake_fd != -1) {
			const uint64_t one = 1;
			[[maybe_unused]] ssize_t n = write(se->wake_fd, &one, sizeof(one));
		}
	}
	removeTermSources();
	for (int crash : kCrashSignals)
		signal(crash, SIG_DFL);
	writeNumberLine("Got signal: ", sig);
	const int frames = backtrace(backtraceBuffer, kMaxBacktrace);
	backtrace_symbols_fd(backtraceBuffer, frames, STDERR_FILENO);
	abort();
}

// Restores the program's own action where the library's handler stands.
void removeTermSources()
{
	for (size_t i = 0; i < kTermSignals.size(); i++) {
		if (!sources[i].active)
			continue;
		struct sigaction current;
		if (sigaction(kTermSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
		    current.sa_sigaction == termHandler)
			sigaction(kTermSignals[i], &sources[i].previous, nullptr);
		sourceActive[i] = false;
		sources[i].active = false;
	}
}

int installTermSource(size_t i)
{
	const int sig = kTermSignals[i];
	if (sources[i].active) {
		fuse_log(FUSE_LOG_ERR, "fuse: cannot register source for signal %d\n", sig);
		return -1;
	}
	std::call_once(signalThreadOnce, startSignalThread);
	if (!signalThreadRunning) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to create signal source for signal %d\n", sig);
		return -1;
	}
	struct sigaction previous;
	if (sigaction(sig, nullptr, &previous) == -1) {
		printFailure("fuse: cannot get old signal handler");
		fuse_log(FUSE_LOG_ERR, "Failed to install signal handler for sig %d\n", sig);
		return -1;
	}
	// the do-nothing handler of the default action is passed nothing
	if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == doNothing)
		previous.sa_handler = SIG_DFL;
	sources[i].previous = previous;
	struct sigaction sa;
	std::memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = termHandler;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	sources[i].active = true;
	sourceActive[i] = true;
	if (sigaction(sig, &sa, nullptr) == -1) {
		sources[i].active = false;
		sourceActive[i] = false;
		printFailure("fuse: cannot set signal handler");
		fuse_log(FUSE_LOG_ERR, "Failed to install signal handler for sig %d\n", sig);
		return -1;
	}
	return 0;
}

} // namespace

void restartSignalThread()
{
	if (!signalThreadRunning)
		return;
	// the parent's thread still reads the old pipe: a signal to this
	// process must not reach it
	int fresh[2];
	if (pipe2(fresh, O_CLOEXEC) == 0) {
		fcntl(fresh[1], F_SETFL, O_NONBLOCK);
		const int oldRead = signalPipe[0];
		const int oldWrite = signalPipe[1];
		signalPipe[0] = fresh[0];
		signalPipe[1] = fresh[1];
		close(oldRead);
		close(oldWrite);
		pthread_t thread;
		if (fuse_start_thread(&thread, signalThreadMain, nullptr) == 0) {
			pthread_detach(thread);
			return;
		}
	}
	fuse_log(FUSE_LOG_ERR, "fuse: failed to create signal source after fork\n");
	signalThreadRunning = false;
	removeTermSources();
	for (int sig : kTermSignals)
		removeOneHandler(sig, doNothing);
}

} // namespace orvelfs3

using namespace orvelfs3;

extern "C" {

int fuse_set_signal_handlers(struct fuse_lowlevel_session *se)
{
	for (int sig : kTermSignals) {
		if (setOneHandler(sig, doNothing, false) == -1) {
			fuse_log(FUSE_LOG_ERR, "Failed to install signal handler for sig %d\n", sig);
			return -1;
		}
	}
	for (size_t i = 0; i < kTermSignals.size(); i++)
		if (installTermSource(i) == -1)
			return -1;
	if (setOneHandler(SIGPIPE, doNothing, false) == -1) {
		fuse_log(FUSE_LOG_ERR, "Failed to install signal handler for sig %d\n", SIGPIPE);
		return -1;
	}
	std::lock_guard guard(registration);
	registered = se;
	return 0;
}

int fuse_set_fail_signal_handlers(struct fuse_lowlevel_session *se)
{
	// the first backtrace may load its unwinder, which no handler may do
	void *warm[1];
	backtrace(warm, 1);
	for (int sig : kCrashSignals) {
		if (setOneHandler(sig, crashHandler, true) == -1) {
			fuse_log(FUSE_LOG_ERR, "Failed to install signal handler for sig %d\n", sig);
			return -1;
		}
	}
	std::lock_guard guard(registration);
	registered = se;
	return 0;
}

void fuse_remove_signal_handlers(struct fuse_lowlevel_session *se)
{
	std::unique_lock guard(registration);
	if (registered.load() != se)
		fuse_log(FUSE_LOG_ERR, "fuse: fuse_remove_signal_handlers: unknown session\n");
	else
		registered = nullptr;
	guard.unlock();
	removeTermSources();
	for (int sig : kTermSignals)
		removeOneHandler(sig, doNothing);
	removeOneHandler(SIGPIPE, doNothing);
	for (int sig : kCrashSignals)
		removeOneHandler(sig, crashHandler);
}

} // extern "C"
