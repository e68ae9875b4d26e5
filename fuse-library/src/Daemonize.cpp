// Detaching a file system from the terminal that started it.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvelfs3/fuse_common.h"

namespace {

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
	const int nullfd = open("/dev/null", O_RDWR, 0);
	if (nullfd != -1) {
		dup2(nullfd, 0);
		dup2(nullfd, 1);
		dup2(nullfd, 2);
		if (nullfd > 2)
			close(nullfd);
	}
	const char one = 1;
	[[maybe_unused]] const ssize_t written = write(waiter[1], &one, 1);
	close(waiter[1]);
	return 0;
}

} // extern "C"
