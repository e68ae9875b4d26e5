// Detaching a file system from the terminal that started it.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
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

void noteMountPending()
{
	std::lock_guard guard(detachLock);
	pendingMounts++;
}

void noteMountSettled(bool mounted)
{
	std::lock_guard guard(detachLock);
	if (pendingMounts > 0)
		pendingMounts--;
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
		char byte;
		ssize_t n;
		do {
			n = read(waiter[0], &byte, 1);
		} while (n == -1 && errno == EINTR);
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
