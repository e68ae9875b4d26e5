// Detaching a file system from the terminal that started it.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Session.h"
#include "orvelfs3/fuse_common.h"

namespace {

// The starter waits until the daemon's mounts settle: a mount whose status
// is still awaited keeps the write end of its pipe here.
std::mutex detachLock;
int pendingMounts = 0;  // guarded by detachLock
int detachNotice = -1;  // guarded by detachLock
int pendingStatus = -1; // the last pending mount's status socket; guarded by detachLock

// The daemon the starter waits for; its signals are passed on to it.
volatile pid_t daemonChild = 0;

void passOn(int signal)
{
	if (daemonChild > 0)
		kill(daemonChild, signal);
}

// The starter answers the signals that would stop a daemon by passing them
// on: the daemon ends its attempt, and the starter its wait with the daemon.
void passSignalsOn(pid_t child)
{
	daemonChild = child;
	struct sigaction action{};
	action.sa_handler = passOn;
	sigemptyset(&action.sa_mask);
	action.sa_flags = SA_RESTART;
	for (int signal : {SIGHUP, SIGINT, SIGTERM})
		sigaction(signal, &action, nullptr);
}

// A daemon that died while its mount was set up left this process the last
// holder of the mount program's socket: shutting it lets the program see
// the end and report the failure, which is awaited (bounded) so that its
// line comes before the starter's exit.
void awaitMountProgram(int statusSocket)
{
	constexpr int kBoundMs = 10000;
	if (statusSocket == -1)
		return;
	shutdown(statusSocket, SHUT_WR);
	pollfd answer{statusSocket, POLLIN, 0};
	while (poll(&answer, 1, kBoundMs) == -1 && errno == EINTR) {
	}
}

void detachStandardDescriptors()
{
	const int nullfd = open("/dev/null", O_RDWR, 0);
	if (nullfd == -1)
		return;
	dup2(nullfd, 0);
	dup2(nullfd, 1);
	dup2(nullfd, 2);
	if (nullfd > 2)
		close(nullfd);
}

// Tells the starter that the daemon is ready (it exits 0); closing the
// pipe without a byte makes it wait for the daemon's own exit status.
void tellStarter(int notice, bool ready)
{
	if (ready) {
		detachStandardDescriptors();
		const char one = 1;
		[[maybe_unused]] const ssize_t written = write(notice, &one, 1);
	}
	close(notice);
}

// The parent's exit status once the child died before detaching: its own
// failure when it reported one, else a plain failure.
int childFailure(pid_t child)
{
	int status = 0;
	pid_t res;
	do {
		res = waitpid(child, &status, 0);
	} while (res == -1 && errno == EINTR);
	if (res == child && WIFEXITED(status) && WEXITSTATUS(status) != 0)
		return WEXITSTATUS(status);
	if (res == child && WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return 1;
}

} // namespace

namespace orvelfs3 {

void noteMountPending(int statusSocket)
{
	std::lock_guard guard(detachLock);
	pendingMounts++;
	pendingStatus = statusSocket;
}

void noteMountSettled(bool mounted)
{
	std::lock_guard guard(detachLock);
	if (pendingMounts > 0)
		pendingMounts--;
	if (pendingMounts == 0)
		pendingStatus = -1;
	if (detachNotice == -1)
		return;
	// a failed mount leaves the starter to report the daemon's exit status
	tellStarter(detachNotice, mounted);
	detachNotice = -1;
}

} // namespace orvelfs3

extern "C" {

int fuse_daemonize(int foreground)
{
	if (foreground) {
		[[maybe_unused]] const int ignored = chdir("/");
		return 0;
	}
	int waiter[2];
	if (pipe2(waiter, O_CLOEXEC) == -1) {
		perror("fuse_daemonize: pipe");
		return -1;
	}
	const pid_t child = fork();
	if (child == -1) {
		perror("fuse_daemonize: fork");
		close(waiter[0]);
		close(waiter[1]);
		return -1;
	}
	if (child > 0) {
		// the caller's terminal waits for the mounted file system, not for
		// this process's exit handlers
		close(waiter[1]);
		passSignalsOn(child);
		char byte;
		ssize_t n;
		do {
			n = read(waiter[0], &byte, 1);
		} while (n == -1 && errno == EINTR);
		if (n != 1)
			awaitMountProgram(pendingStatus);
		_exit(n == 1 ? 0 : childFailure(child));
	}

	close(waiter[0]);
	if (setsid() == -1) {
		perror("fuse_daemonize: setsid");
		close(waiter[1]);
		return -1;
	}
	[[maybe_unused]] const int ignored = chdir("/");
	orvelfs3::restartSignalThread();
	std::unique_lock guard(detachLock);
	if (pendingMounts > 0) {
		// the mount's outcome (and a failure's message on the starter's
		// terminal) comes first
		detachNotice = waiter[1];
		return 0;
	}
	guard.unlock();
	tellStarter(waiter[1], true);
	return 0;
}

} // extern "C"
