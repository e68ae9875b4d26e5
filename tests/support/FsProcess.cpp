/*
 * Forks a program with its socket on descriptor 3, an optional ready pipe on 4 and standard error
 * on a pipe. Everything that allocates is prepared before the fork, and the parent then keeps just
 * its own ends. The destructor closes what is still owned and kills a child that wait() has not
 * reaped.
 */
#include "FsProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace orvelfs3::test {

namespace {

constexpr int kSocketFd = 3;
constexpr int kReadyFd = 4;

// Puts from at to in the child, without close-on-exec.
bool place(int from, int to)
{
	// dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
	// cleared by hand.
	if (from == to)
		return fcntl(to, F_SETFD, 0) == 0;
	return dup2(from, to) == to;
}

} // namespace

FsProcess::FsProcess(const std::string &program, std::vector<std::string> extraArgs, bool withReadyPipe,
		     std::vector<std::string> env, bool fdOption)
{
	int pair[2];
	int ready[2] = {-1, -1};
	int errors[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || pipe2(errors, O_CLOEXEC) != 0)
		throw std::runtime_error("socketpair");
	if (withReadyPipe && pipe2(ready, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe");
	std::vector<std::string> args{program};
	if (fdOption) {
		args.push_back("--fd");
		args.push_back(std::to_string(kSocketFd));
	}
	if (withReadyPipe) {
		args.push_back("--ready-fd");
		args.push_back(std::to_string(kReadyFd));
	}
	args.insert(args.end(), extraArgs.begin(), extraArgs.end());
	// Built before the fork because allocating in the child could deadlock on a lock held by
	// another thread.
	std::vector<char *> argv;
	for (std::string &arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);
	std::vector<char *> envp;
	for (char **e = environ; *e; e++)
		envp.push_back(*e);
	for (std::string &entry : env)
		envp.push_back(entry.data());
	envp.push_back(nullptr);

	pid_ = fork();
	if (pid_ < 0)
		throw std::runtime_error("fork");
	if (pid_ == 0) {
		// only async-signal-safe calls until exec; move the ends clear of
		// the numbers they go to first
		const int sock = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
		// If the ready end were descriptor 3, placing the socket there would close it; the copy at
		// 10 or above survives.
		const int readyEnd = withReadyPipe ? fcntl(ready[1], F_DUPFD_CLOEXEC, 10) : -1;
		if (sock < 0 || !place(sock, kSocketFd) || (withReadyPipe && !place(readyEnd, kReadyFd)) ||
		    dup2(errors[1], 2) != 2)
			_exit(126);
		execve(argv[0], argv.data(), envp.data());
		_exit(127);
	}
	// While the parent held these write ends, errors() and waitReady() would never see end of
	// file.
	close(pair[1]);
	close(errors[1]);
	if (withReadyPipe)
		close(ready[1]);
	socket_ = pair[0];
	ready_ = ready[0];
	stderr_ = errors[0];
}

FsProcess::~FsProcess()
{
	for (int fd : {socket_, ready_, stderr_}) {
		if (fd != -1)
			close(fd);
	}
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

int FsProcess::takeSocket()
{
	// Clearing the member passes ownership on, so the destructor won't close the descriptor.
	const int fd = socket_;
	socket_ = -1;
	return fd;
}

bool FsProcess::waitReady(std::chrono::seconds timeout)
{
	pollfd p{ready_, POLLIN, 0};
	if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())) != 1)
		return false;
	char byte;
	// A child that closes the pipe without writing also wakes poll, but read then returns 0 and
	// the result is false.
	return read(ready_, &byte, 1) == 1;
}

std::optional<int> FsProcess::wait(std::chrono::seconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < deadline) {
		int status = 0;
		const pid_t done = waitpid(pid_, &status, WNOHANG);
		if (done == pid_) {
			pid_ = -1;
			// This is the raw waitpid status: exit code 0 gives 0, but 127 from a failed exec
			// gives 127 * 256 = 32512.
			return status;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return std::nullopt;
}

std::string FsProcess::errors()
{
	std::string text;
	char buf[4096];
	ssize_t n;
	// Blocks until the write end is closed everywhere, and consumes the text, so a second call
	// returns nothing more.
	while ((n = read(stderr_, buf, sizeof(buf))) > 0)
		text.append(buf, static_cast<size_t>(n));
	return text;
}

} // namespace orvelfs3::test
