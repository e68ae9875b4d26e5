// The example file system run as a child process on one end of a stream
// socket pair; the other end is for the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvelfs3::test {

class MemfsProcess {
public:
	explicit MemfsProcess(std::vector<std::string> extraArgs = {});
	~MemfsProcess();
	MemfsProcess(const MemfsProcess &) = delete;
	MemfsProcess &operator=(const MemfsProcess &) = delete;

	// The test's end of the socket; the caller takes it over.
	int takeSocket();

	// The exit status once the child ended within timeout, else nothing.
	std::optional<int> wait(std::chrono::seconds timeout);

private:
	pid_t pid_ = -1;
	int socket_ = -1;
};

} // namespace orvelfs3::test
