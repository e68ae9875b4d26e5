/*
 * Runs the program at MEMFS_PATH on one end of a socket pair and holds the other until the caller
 * takes it. A pid or socket of -1 is no longer held, and the destructor kills, reaps or closes
 * what still is.
 */
#include "MemfsProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace orvelfs3::test {

namespace {

constexpr int kChildFd = 3;

} // namespace

MemfsProcess::MemfsProcess(std::vector<std::string> extraArgs)
{
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
		throw std::runtime_error("socketpair");
	std::vector<std::string> args{MEMFS_PATH, "--fd", std::to_string(kChildFd)};
	args.insert(args.end(), extraArgs.begin(), extraArgs.end());
	// Filled before the fork, since allocating in the child is not async-signal-safe; the pointers
	// lead into args.
	std::vector<char *> argv;
	for (std::string &arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);

	pid_ = fork();
	if (pid_ < 0)
		throw std::runtime_error("fork");
	// dup2 onto the same number would leave close-on-exec set, so that case clears the flag
	// itself.
	if (pid_ == 0) {
		// only async-signal-safe calls until exec
		if (pair[1] == kChildFd)
			fcntl(kChildFd, F_SETFD, 0);
		else if (dup2(pair[1], kChildFd) != kChildFd)
			_exit(126);
		execv(argv[0], argv.data());
		_exit(127);
	}
	// Otherwise the test's end would see no end of file when the child exits.
	close(pair[1]);
	socket_ = pair[0];
}

MemfsProcess::~MemfsProcess()
{
	if (socket_ != -1)
		close(socket_);
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

int MemfsProcess::takeSocket()
{
	const int fd = socket_;
	socket_ = -1;
	return fd;
}

std::optional<int> MemfsProcess::wait(std::chrono::seconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < deadline) {
		int status = 0;
		const pid_t done = waitpid(pid_, &status, WNOHANG);
		if (done == pid_) {
			// Once reaped, the number may go to another process, which the destructor must not
			// kill.
			pid_ = -1;
			return status;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return std::nullopt;
}

} // namespace orvelfs3::test
