// A file-system program run as a child process on one end of a stream socket
// pair (passed as --fd 3); the other end is for the test. Its standard error
// and an optional "ready" pipe come back to the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvelfs3::test {

class FsProcess {
public:
	// env: further NAME=VALUE entries for the child's environment. Without
	// fdOption the socket is still descriptor 3 but named in no argument (a
	// program that takes "/dev/fd/3" as its mount point).
	FsProcess(const std::string &program, std::vector<std::string> args, bool withReadyPipe = false,
		  std::vector<std::string> env = {}, bool fdOption = true);
	~FsProcess();
	FsProcess(const FsProcess &) = delete;
	FsProcess &operator=(const FsProcess &) = delete;

	// The test's end of the socket; the caller takes it over.
	int takeSocket();

	// Waits until the file system wrote its ready byte; false after timeout.
	bool waitReady(std::chrono::seconds timeout);

	// The exit status once the child ended within timeout, else nothing.
	std::optional<int> wait(std::chrono::seconds timeout);

	// Everything the child wrote to standard error (call after it ended).
	std::string errors();

private:
	pid_t pid_ = -1;
	int socket_ = -1;
	int ready_ = -1;
	int stderr_ = -1;
};

} // namespace orvelfs3::test
