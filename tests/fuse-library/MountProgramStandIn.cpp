// A test stand-in of the host's mount program (both backends). It writes
// what it was started with to $ORVELFS_TEST_MOUNT_REPORT, then behaves as
// $ORVELFS_TEST_MOUNT_MODE says:
//   mounted (the default)  a channel descriptor with status 0 right behind it
//   status=N               the same with status N
//   late, late=N           the descriptor; status 0 (or N) once the module
//                          end's receiver writes one byte on the hand-over
//                          socket
//   eof                    the descriptor, then the end of the stream
//   no-fd                  one byte without a descriptor
// The other end of the channel goes to the unix socket at
// $ORVELFS_TEST_MODULE_SOCKET (the test playing the module), if set.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string env(const char *name)
{
	const char *value = getenv(name);
	return value ? std::string(name) + "=" + value : std::string(name) + " unset";
}

bool sendWithDescriptor(int socket, int fd, const void *data, size_t size)
{
	iovec iov{const_cast<void *>(data), size};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	if (fd >= 0) {
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
		cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
		cmsg->cmsg_level = SOL_SOCKET;
		cmsg->cmsg_type = SCM_RIGHTS;
		cmsg->cmsg_len = CMSG_LEN(sizeof(int));
		std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(fd));
	}
	return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// Hands the module's end to the test; returns the connection, or -1.
int handOver(int moduleEnd)
{
	const char *path = getenv("ORVELFS_TEST_MODULE_SOCKET");
	if (!path)
		return -1;
	const int conn = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path);
	if (conn == -1 || connect(conn, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == -1 ||
	    !sendWithDescriptor(conn, moduleEnd, "m", 1)) {
		perror("stand-in: hand over");
		exit(3);
	}
	return conn;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
		std::printf("mount program stand-in 1\n");
		return 0;
	}
	const char *reportPath = getenv("ORVELFS_TEST_MOUNT_REPORT");
	if (reportPath) {
		FILE *report = std::fopen(reportPath, "w");
		if (!report)
			return 2;
		for (int i = 0; i < argc; i++)
			std::fprintf(report, "%s%s", i ? " | " : "argv: ", argv[i]);
		std::fprintf(report, "\n%s\n%s\n%s\n%s\n", env("_FUSE_CALL_BY_LIB").c_str(), env("_FUSE_COMMFD").c_str(),
			     env("_FUSE_COMMVERS").c_str(), env("_FUSE_DAEMON_PATH").c_str());
		std::fclose(report);
	}
	const char *commFd = getenv("_FUSE_COMMFD");
	const int comm = commFd ? std::atoi(commFd) : -1;
	struct stat st;
	if (comm < 0 || fstat(comm, &st) == -1 || !S_ISSOCK(st.st_mode))
		return 4;

	const std::string mode = getenv("ORVELFS_TEST_MOUNT_MODE") ? getenv("ORVELFS_TEST_MOUNT_MODE") : "mounted";
	if (mode == "no-fd")
		return sendWithDescriptor(comm, -1, "x", 1) ? 0 : 5;

	int pair[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == -1)
		return 5;
	const int conn = handOver(pair[1]);
	close(pair[1]);

	int32_t status = 0;
	if (mode.rfind("status=", 0) == 0)
		status = std::atoi(mode.c_str() + 7);
	const bool late = mode == "late" || mode.rfind("late=", 0) == 0;
	if (mode.rfind("late=", 0) == 0)
		status = std::atoi(mode.c_str() + 5);
	char message[1 + sizeof(status)] = {'x'};
	std::memcpy(message + 1, &status, sizeof(status));
	if (mode == "eof" || late) {
		if (!sendWithDescriptor(comm, pair[0], "x", 1))
			return 5;
		if (late) {
			char byte;
			if (conn == -1 || read(conn, &byte, 1) != 1)
				return 6;
			if (send(comm, &status, sizeof(status), MSG_NOSIGNAL) != sizeof(status))
				return 5;
		}
		return 0;
	}
	// the status rides in the descriptor's message: it is there as soon as
	// the descriptor is
	return sendWithDescriptor(comm, pair[0], message, sizeof(message)) ? 0 : 5;
}
