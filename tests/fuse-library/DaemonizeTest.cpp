// Daemonising, in processes of the test's own: each case forks a runner
// that calls fuse_daemonize and reports through a pipe.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvelfs3/fuse_common.h"
#include "support/UniqueFd.h"

namespace {

// Runs body in a forked process and returns its wait status.
template <class Body> int runForked(Body body)
{
	// The child leaves through _exit, so it neither runs the test program's exit handlers nor
	// flushes output buffers it shares with the parent by copy.
	const pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	int status = 0;
	// A signal can interrupt the wait; giving up then would leave status at 0, which reads as a
	// normal exit with code 0.
	while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
	}
	return status;
}

// Reads until end of file, which comes only when every process has closed its copy of the write
// end. That makes it wait for a detached child that outlives the runner, and it obliges the caller
// to close its own copy first.
std::string readAll(int fd)
{
	std::string out;
	char buf[256];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0 || (n == -1 && errno == EINTR))
		if (n > 0)
			out.append(buf, static_cast<size_t>(n));
	return out;
}

void report(int fd, const std::string &text)
{
	// The result is dropped on purpose; a failed write shows up as missing text in the reader's
	// comparison.
	[[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
}

// Makes setsid fail with EPERM in this process and its children.
bool refuseSetsid()
{
	// The filter loads the system call number and compares it with setsid. On a match it goes on
	// to the EPERM return, otherwise it jumps over that one instruction to the allowing return.
	sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsid, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
	// Without privileges the kernel accepts a filter only after no_new_privs is set, so the order
	// matters. Neither setting can be undone, so call this only in a forked process.
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(Daemonize, TheChildDetachesAndTheParentExitsOnceItHas)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	support::UniqueFd reader(fds[0]);
	const int writer = fds[1];
	const int status = runForked([&] {
		// In background mode the lines after this run in the detached child, while the runner
		// itself exits inside fuse_daemonize. The status collected above is thus the runner's, and
		// the child's findings can come only through the pipe.
		if (fuse_daemonize(0) != 0)
			return 3;
		struct stat in;
		char cwd[PATH_MAX];
		const bool detached = getsid(0) == getpid();
		// Device 1:3 is /dev/null on Linux.
		const bool nullInput = fstat(0, &in) == 0 && S_ISCHR(in.st_mode) && in.st_rdev == makedev(1, 3);
		const bool atRoot = getcwd(cwd, sizeof(cwd)) && std::strcmp(cwd, "/") == 0;
		// Each condition adds its own word, so a mismatch tells which of them did not hold.
		report(writer, std::string(detached ? "sid " : "") + (nullInput ? "null " : "") + (atRoot ? "root" : ""));
		return 0;
	});
	close(writer);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(readAll(reader.get()), "sid null root");
}

TEST(Daemonize, TheParentReportsAChildThatFailedToDetach)
{
	// Capturing starts before the fork so that the child inherits the redirected descriptor.
	testing::internal::CaptureStderr();
	const int status = runForked([] {
		if (!refuseSetsid())
			return 2;
		// the detached child's caller gives up with its own code
		return fuse_daemonize(0) == -1 ? 5 : 0;
	});
	const std::string err = testing::internal::GetCapturedStderr();
	ASSERT_TRUE(WIFEXITED(status));
	// 2 would mean that the filter could not be installed and 0 that the failure went unnoticed.
	EXPECT_EQ(WEXITSTATUS(status), 5);
	EXPECT_NE(err.find("fuse_daemonize: setsid: "), std::string::npos) << err;
}

TEST(Daemonize, InTheForegroundOnlyTheDirectoryChanges)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	support::UniqueFd reader(fds[0]);
	const int writer = fds[1];
	const pid_t self = getpid();
	const int status = runForked([&] {
		const pid_t before = getpid();
		// An unchanged process id together with an unchanged parent rules out a fork on the way.
		if (fuse_daemonize(1) != 0 || getpid() != before || getppid() != self)
			return 3;
		char cwd[PATH_MAX];
		// A failed getcwd reports nothing, which the comparison with "/" then catches.
		report(writer, getcwd(cwd, sizeof(cwd)) ? cwd : "");
		return 0;
	});
	close(writer);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(readAll(reader.get()), "/");
}

} // namespace
