// Running the host's mount program: a socket pair, a double fork so the
// program is nobody's zombie, the channel descriptor passed back over the
// pair and the program's status word after it.
#include "Mount.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

#include "diskarbitration/Disk.h"
#include "mountprogram/MountEnvironment.h"
#include "orvelfs3/fuse_opt.h"
#include "orvelfs3/fuse_lowlevel.h"

extern char **environ;

namespace orvelfs3 {

namespace {

constexpr const char *kFskitProgram = "@loader_path/../../Contents/Resources/orvelfs.app/Contents/MacOS/orvelfs";
constexpr const char *kMountTool =
	"@loader_path/../../Contents/Resources/mount_orvelfs.app/Contents/MacOS/mount_orvelfs";

using MallocString = std::unique_ptr<char, decltype(&std::free)>;

// The real directory of a file.
bool realDirectory(const char *file, std::string &dir)
{
	MallocString real(realpath(file, nullptr), &std::free);
	if (!real)
		return false;
	dir = std::filesystem::path(real.get()).parent_path().string();
	return true;
}

std::string executablePath()
{
	MallocString real(realpath("/proc/self/exe", nullptr), &std::free);
	return real ? real.get() : "";
}

// Only async-signal-safe calls run between fork and exec.
void writeError(const char *text)
{
	[[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, std::strlen(text));
}

// "<what> <program>: <reason>\n", where the reason is errno's text.
void writeExecError(const char *what, const char *program, int err)
{
	const char *reason = strerrordesc_np(err);
	writeError(what);
	writeError(program);
	writeError(": ");
	writeError(reason ? reason : "unknown error");
	writeError("\n");
}

// A block of strings handed to execve, built before forking.
class CStrings {
public:
	explicit CStrings(std::vector<std::string> strings) : strings_(std::move(strings))
	{
		for (std::string &s : strings_)
			pointers_.push_back(s.data());
		pointers_.push_back(nullptr);
	}
	char *const *get() { return pointers_.data(); }

private:
	std::vector<std::string> strings_;
	std::vector<char *> pointers_;
};

// The process's environment with the mount program's variables set.
std::vector<std::string> programEnvironment(int programEnd)
{
	std::vector<std::string> env;
	const std::string daemonPath = executablePath();
	for (char **var = environ; var && *var; var++) {
		const std::string entry = *var;
		const std::string name = entry.substr(0, entry.find('='));
		if (name == "_FUSE_CALL_BY_LIB" || name == "_FUSE_COMMFD" || name == "_FUSE_COMMVERS" ||
		    (name == "_FUSE_DAEMON_PATH" && !daemonPath.empty()))
			continue;
		env.push_back(entry);
	}
	env.push_back("_FUSE_CALL_BY_LIB=1");
	env.push_back("_FUSE_COMMFD=" + std::to_string(programEnd));
	env.push_back("_FUSE_COMMVERS=2");
	if (!daemonPath.empty())
		env.push_back("_FUSE_DAEMON_PATH=" + daemonPath);
	return env;
}

std::vector<std::string> programArguments(const std::string &program, const char *mountpoint,
					  const fuse_mount_options &opts)
{
	std::vector<std::string> argv{program};
	if (opts.fskitBackend())
		argv.push_back("mount");
	if (opts.program_opts) {
		argv.push_back("-o");
		argv.push_back(opts.program_opts);
	}
	if (opts.quiet)
		argv.push_back("-q");
	argv.push_back(mountpoint);
	return argv;
}

// The channel descriptor: one message of at least one byte whose control
// part is one SOL_SOCKET/SCM_RIGHTS message with one descriptor. -1 when
// none arrived.
int receiveChannel(int fd)
{
	char byte;
	iovec iov{&byte, 1};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	ssize_t n;
	do {
		n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
	} while (n == -1 && errno == EINTR);
	if (n == -1) {
		fuse_log(FUSE_LOG_ERR, "fuse: recvmsg() failed\n");
		return -1;
	}
	cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
	if (n == 0 || !cmsg)
		return -1;
	if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
		fuse_log(FUSE_LOG_ERR, "fuse: received message of unknown type %d\n", cmsg->cmsg_type);
		return -1;
	}
	if (cmsg->cmsg_len < CMSG_LEN(sizeof(int)))
		return -1;
	int channel;
	std::memcpy(&channel, CMSG_DATA(cmsg), sizeof(channel));
	// more descriptors than one were cut off by the kernel; keep none
	if ((msg.msg_flags & MSG_CTRUNC) || cmsg->cmsg_len != CMSG_LEN(sizeof(int))) {
		fuse_log(FUSE_LOG_ERR, "fuse: received more than one descriptor\n");
		close(channel);
		return -1;
	}
	return channel;
}

struct StatusWait {
	support::UniqueFd socket;
	int cancelFd;
	std::function<void(int)> handler;
	std::function<void()> slow; // once, when no status came for a while
};

// How long a mount may take before the wait says what it waits for.
constexpr int kSlowMountMs = 5000;

void *statusWaitMain(void *arg)
{
	std::unique_ptr<StatusWait> wait(static_cast<StatusWait *>(arg));
	bool told = !wait->slow;
	for (;;) {
		pollfd fds[2] = {{wait->socket.get(), POLLIN, 0}, {wait->cancelFd, POLLIN, 0}};
		const int n = poll(fds, 2, told ? -1 : kSlowMountMs);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == 0) {
			told = true;
			wait->slow();
			continue;
		}
		if (fds[1].revents)
			return nullptr; // nobody is interested any more
		break;
	}
	// the first one to four bytes stand for the whole word
	int32_t status = 0;
	ssize_t n;
	do {
		n = recv(wait->socket.get(), &status, sizeof(status), 0);
	} while (n == -1 && errno == EINTR);
	if (n <= 0) {
		fuse_log(FUSE_LOG_ERR, "fuse: unknown mount status\n");
		status = -1;
	}
	wait->socket.reset();
	wait->handler(status);
	return nullptr;
}

} // namespace

int fuse_darwin_mount(const char *mountpoint, const fuse_mount_options &opts, support::UniqueFd *statusSocket)
{
	if (opts.allow_other && opts.allow_root) {
		fuse_log(FUSE_LOG_ERR, "fuse: allow_other and allow_root are mutually exclusive\n");
		return -1;
	}
	setenv("_FUSE_CALL_BY_LIB", "1", 1);
	if (!mountpoint) {
		fuse_log(FUSE_LOG_ERR, "fuse: missing or invalid mount point\n");
		return -1;
	}
	signal(SIGCHLD, SIG_DFL);
	if (getenv("FUSE_NO_MOUNT"))
		return -1;

	MallocString program(fuse_darwin_resource_path(opts.fskitBackend() ? kFskitProgram : kMountTool), &std::free);
	if (!program) {
		fuse_log(FUSE_LOG_ERR, "fuse: mount program missing\n");
		return -1;
	}
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == -1) {
		fuse_log(FUSE_LOG_ERR, "fuse: socketpair() failed\n");
		return -1;
	}
	support::UniqueFd libraryEnd(pair[0]);
	support::UniqueFd programEnd(pair[1]);
	CStrings argv(programArguments(program.get(), mountpoint, opts));
	CStrings envp(programEnvironment(programEnd.get()));
	program.reset();

	const pid_t middle = fork();
	if (middle == -1) {
		fuse_log(FUSE_LOG_ERR, "fuse: fork failed\n");
		return -1;
	}
	if (middle == 0) {
		const pid_t grandchild = fork();
		if (grandchild == -1) {
			writeError("fuse: double-fork failed\n");
			_exit(1);
		}
		if (grandchild > 0)
			_exit(0);
		close(libraryEnd.get());
		fcntl(programEnd.get(), F_SETFD, 0);
		execve(argv.get()[0], argv.get(), envp.get());
		writeExecError("fuse: failed to exec mount program ", argv.get()[0], errno);
		_exit(1);
	}

	programEnd.reset();
	support::UniqueFd channel(receiveChannel(libraryEnd.get()));
	int status = 0;
	pid_t waited;
	do {
		waited = waitpid(middle, &status, 0);
	} while (waited == -1 && errno == EINTR);
	if (waited == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to mount file system\n");
		return -1;
	}
	if (channel && statusSocket)
		*statusSocket = std::move(libraryEnd);
	return channel.release();
}

xpc::Environment fuse_darwin_mount_services()
{
	MallocString program(fuse_darwin_resource_path(kFskitProgram), &std::free);
	if (program) {
		try {
			// Contents/MacOS/orvelfs: the environment is read from Contents
			const std::filesystem::path contents = std::filesystem::path(program.get()).parent_path().parent_path();
			return mountprogram::MountEnvironment::load(contents).xpcEnvironment();
		} catch (const std::exception &) {
			// the mount program refuses to mount with it, so nothing of it gets unmounted
		}
	}
	return xpc::Environment::current();
}

int fuse_darwin_unmount(const diskarbitration::Disk *disk, unsigned options, int fd)
{
	if (!disk) {
		if (fd != -1)
			close(fd);
		return 0;
	}
	const int err = disk->unmount(options);
	// a volume unmounted from outside already (ejected) is how many
	// sessions end; nothing is left to report
	if (err == 0 || !diskarbitration::isMountPoint(disk->volumePath(), "/proc/self/mountinfo"))
		return 0;
	fuse_log(FUSE_LOG_ERR, "fuse: failed to unmount %s: %s\n", disk->volumePath().c_str(), strerror(err));
	return err;
}

int startMountStatusWait(support::UniqueFd socket, int cancelFd, std::function<void(int)> handler,
			 std::function<void()> slow)
{
	std::unique_ptr<StatusWait> wait;
	try {
		wait = std::make_unique<StatusWait>(
			StatusWait{std::move(socket), cancelFd, std::move(handler), std::move(slow)});
	} catch (const std::bad_alloc &) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to wait for mount status\n");
		return -1;
	}
	pthread_t thread;
	if (fuse_start_thread(&thread, statusWaitMain, wait.get()) != 0) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to wait for mount status\n");
		return -1;
	}
	wait.release();
	pthread_detach(thread);
	return 0;
}

} // namespace orvelfs3

using namespace orvelfs3;

extern "C" {

char *fuse_darwin_resource_path(const char *path)
{
	if (!path)
		return nullptr;
	std::string base;
	const char *rest = nullptr;
	if (std::strncmp(path, "@executable_path/", 17) == 0) {
		rest = path + 17;
		if (!realDirectory("/proc/self/exe", base))
			return nullptr;
	} else if (std::strncmp(path, "@loader_path/", 13) == 0) {
		rest = path + 13;
		Dl_info info{};
		if (!dladdr(reinterpret_cast<void *>(&fuse_darwin_resource_path), &info) || !info.dli_fname ||
		    !realDirectory(info.dli_fname, base))
			return nullptr;
	} else {
		return strdup(path);
	}
	const std::string joined = base + "/" + rest;
	return strdup(joined.c_str());
}

int fuse_open_channel(const char *mountpoint, const char *opts)
{
	if (!opts)
		return -1;
	std::string group = opts;
	char empty[] = "";
	char dashO[] = "-o";
	char *argv[] = {empty, dashO, group.data(), nullptr};
	fuse_arg_vector args = FUSE_ARGS_INIT(3, argv);
	fuse_mount_options parsed;
	if (parse_mount_opts(&args, parsed) == -1)
		return -1;
	fuse_opt_free_args(&args);
	return fuse_darwin_mount(mountpoint, parsed, nullptr);
}

void fuse_mount_version(void)
{
	MallocString tool(fuse_darwin_resource_path(kMountTool), &std::free);
	if (!tool) {
		fuse_log(FUSE_LOG_ERR, "fuse: mount tool missing\n");
		return;
	}
	// the FSKit road needs no mount tool: where none is installed there is
	// no version to tell
	if (access(tool.get(), X_OK) != 0)
		return;
	char version[] = "--version";
	char *argv[] = {tool.get(), version, nullptr};
	fflush(stdout);
	const pid_t pid = fork();
	if (pid == -1)
		return;
	if (pid == 0) {
		execv(argv[0], argv);
		writeExecError("fuse: failed to exec mount tool ", argv[0], errno);
		_exit(1);
	}
	int status;
	while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
	}
}

} // extern "C"

