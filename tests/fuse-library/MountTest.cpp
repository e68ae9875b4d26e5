// Mounting through the mount program, in the test bundle: the library's
// copy in Contents/Frameworks finds the stand-in programs in
// Contents/Resources by its own location. The library is loaded with
// dlopen, so "@loader_path" is that copy; the C file system links the copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ZVChannel/fuse_wire.h"
#include "orvelfs3/fuse_log.h"
#include "orvelfs3/fuse_lowlevel.h"
#include "orvelfs3/fuse_opt.h"
#include "support/UniqueFd.h"

namespace {

namespace fs = std::filesystem;

std::string &logged()
{
	static std::string text;
	return text;
}

void collect(enum fuse_log_level, const char *fmt, va_list ap)
{
	char line[1024];
	vsnprintf(line, sizeof(line), fmt, ap);
	logged() += line;
}

// The bundle's copy of the library, loaded once.
struct Library {
	void *handle = dlopen(TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);

	template <class F> F symbol(const char *name) { return reinterpret_cast<F>(dlsym(handle, name)); }

	int openChannel(const char *mountpoint, const char *opts)
	{
		logged().clear();
		symbol<void (*)(fuse_log_func_t)>("fuse_set_log_func")(collect);
		const int fd = symbol<int (*)(const char *, const char *)>("fuse_open_channel")(mountpoint, opts);
		symbol<void (*)(fuse_log_func_t)>("fuse_set_log_func")(nullptr);
		return fd;
	}

	std::string resourcePath(const char *path)
	{
		char *resolved = symbol<char *(*)(const char *)>("fuse_darwin_resource_path")(path);
		std::string out = resolved ? resolved : "(null)";
		std::free(resolved);
		return out;
	}
};

Library &library()
{
	static Library lib;
	return lib;
}

std::string realPath(const std::string &path)
{
	std::error_code ec;
	return fs::canonical(path, ec).string();
}

std::string readFile(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

class MountTest : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_NE(library().handle, nullptr) << dlerror();
		char templ[] = "/tmp/orvelfs-mount-XXXXXX";
		ASSERT_NE(mkdtemp(templ), nullptr);
		dir_ = templ;
		report_ = dir_ + "/report";
		setenv("ORVELFS_TEST_MOUNT_REPORT", report_.c_str(), 1);
		unsetenv("ORVELFS_TEST_MOUNT_MODE");
		unsetenv("ORVELFS_TEST_MODULE_SOCKET");
		unsetenv("FUSE_NO_MOUNT");
	}
	void TearDown() override
	{
		unsetenv("ORVELFS_TEST_MOUNT_REPORT");
		unsetenv("ORVELFS_TEST_MOUNT_MODE");
		unsetenv("FUSE_NO_MOUNT");
		std::error_code ec;
		fs::remove_all(dir_, ec);
	}

	// The report is written before the descriptor is sent, so it is
	// complete once the mount returned.
	std::vector<std::string> reportLines()
	{
		std::vector<std::string> lines;
		std::istringstream in(readFile(report_));
		for (std::string line; std::getline(in, line);)
			lines.push_back(line);
		return lines;
	}

	std::string dir_;
	std::string report_;
};

TEST_F(MountTest, ResourcePathsResolveFromTheLibraryAndTheExecutable)
{
	const std::string frameworks = realPath(TEST_BUNDLE "/Contents/Frameworks");
	EXPECT_EQ(library().resourcePath("@loader_path/../x"), frameworks + "/../x");
	EXPECT_EQ(library().resourcePath("@executable_path/y"), fs::path(realPath("/proc/self/exe")).parent_path().string() + "/y");
	EXPECT_EQ(library().resourcePath("relative/z"), "relative/z");
}

TEST_F(MountTest, TheMountProgramGetsItsArgumentsAndEnvironment)
{
	const std::string resources = realPath(TEST_BUNDLE "/Contents/Frameworks") + "/../../Contents/Resources";
	struct Case {
		const char *opts;
		std::string argv;
	};
	const Case cases[] = {
		{"backend=fskit,quiet,volname=My Disk,fsname=a\\,b,subtype=fs",
		 "argv: " + resources + "/orvelfs.app/Contents/MacOS/orvelfs | mount | -o | volname=My Disk,fsname=a\\,b | -q | /mnt/x"},
		{"backend=fskit", "argv: " + resources + "/orvelfs.app/Contents/MacOS/orvelfs | mount | /mnt/x"},
		// a plain mount takes the FSKit road; any other backend the mount tool
		{"rdonly,nobrowse", "argv: " + resources + "/orvelfs.app/Contents/MacOS/orvelfs | mount | -o | rdonly,nobrowse | /mnt/x"},
		{"backend=tool,rdonly,nobrowse",
		 "argv: " + resources + "/mount_orvelfs.app/Contents/MacOS/mount_orvelfs | -o | rdonly,nobrowse | /mnt/x"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.opts);
		fs::remove(report_);
		support::UniqueFd channel(library().openChannel("/mnt/x", c.opts));
		ASSERT_TRUE(channel) << logged();
		struct stat st;
		ASSERT_EQ(fstat(channel.get(), &st), 0);
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
		EXPECT_NE(fcntl(channel.get(), F_GETFD) & FD_CLOEXEC, 0);
		const std::vector<std::string> lines = reportLines();
		ASSERT_EQ(lines.size(), 5u);
		EXPECT_EQ(lines[0], c.argv);
		EXPECT_EQ(lines[1], "_FUSE_CALL_BY_LIB=1");
		EXPECT_TRUE(lines[2].rfind("_FUSE_COMMFD=", 0) == 0 && lines[2].size() > 13) << lines[2];
		EXPECT_EQ(lines[3], "_FUSE_COMMVERS=2");
		EXPECT_EQ(lines[4], "_FUSE_DAEMON_PATH=" + realPath("/proc/self/exe"));
	}
	EXPECT_STREQ(getenv("_FUSE_CALL_BY_LIB"), "1");
}

TEST_F(MountTest, FailuresBeforeOrWithoutADescriptor)
{
	setenv("FUSE_NO_MOUNT", "", 1);
	EXPECT_EQ(library().openChannel("/mnt/x", "backend=fskit"), -1);
	EXPECT_EQ(logged(), "");
	EXPECT_FALSE(fs::exists(report_)); // no process was started
	unsetenv("FUSE_NO_MOUNT");

	EXPECT_EQ(library().openChannel("/mnt/x", "allow_root,allow_other"), -1);
	EXPECT_EQ(logged(), "fuse: allow_other and allow_root are mutually exclusive\n");

	setenv("ORVELFS_TEST_MOUNT_MODE", "no-fd", 1);
	EXPECT_EQ(library().openChannel("/mnt/x", "backend=fskit"), -1);
	EXPECT_EQ(logged(), "");
	EXPECT_TRUE(fs::exists(report_));
}

TEST_F(MountTest, TheMountToolsVersion)
{
	testing::internal::CaptureStdout();
	library().symbol<void (*)()>("fuse_mount_version")();
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "mount program stand-in 1\n");
}

// The C file system, started as a program of its own.
struct FsRun {
	pid_t pid = -1;
	support::UniqueFd out;
	support::UniqueFd err;
};

FsRun start(std::vector<std::string> args, const char *program = C_FS_PATH)
{
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		return {};
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		execv(program, argv.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	return {pid, support::UniqueFd(out[0]), support::UniqueFd(err[0])};
}

std::string readAll(int fd)
{
	std::string text;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
		if (n > 0)
			text.append(buf, static_cast<size_t>(n));
		else if (errno != EINTR)
			break;
	}
	return text;
}

struct Finished {
	int exitCode;
	std::string out;
	std::string err;
};

Finished finish(FsRun &run)
{
	Finished f{};
	f.out = readAll(run.out.get());
	f.err = readAll(run.err.get());
	int status = 0;
	while (waitpid(run.pid, &status, 0) == -1 && errno == EINTR) {
	}
	f.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	return f;
}

TEST_F(MountTest, TheCommandLineOfAFileSystem)
{
	FsRun help = start({"cfs", "--help"});
	Finished h = finish(help);
	EXPECT_EQ(h.exitCode, 0);
	EXPECT_EQ(h.out.rfind("usage: cfs [options] <mountpoint>\n\n    -h   --help            print help\n", 0), 0u)
		<< h.out;
	// a mount refuses allow_root: the help says so
	EXPECT_NE(h.out.find("    -o allow_root          refused: a volume's requests do not tell root\n"), std::string::npos);
	// the options a mount takes, and none it refuses
	for (const char *option : {"-o backend=fskit ", "-o quiet ", "-o volname=NAME "})
		EXPECT_NE(h.out.find(option), std::string::npos) << option;
	EXPECT_EQ(h.out.find("auto_unmount"), std::string::npos);
	// no backend the installation lacks is offered
	EXPECT_EQ(h.out.find("mount_orvelfs"), std::string::npos);

	FsRun version = start({"cfs", "-V"});
	Finished v = finish(version);
	EXPECT_EQ(v.exitCode, 0);
	EXPECT_EQ(v.out, "FUSE library version 3.17.4\nusing FUSE kernel interface version 7.40\n"
			 "mount program stand-in 1\n");

	FsRun two = start({"cfs", dir_, "/tmp"});
	Finished t = finish(two);
	EXPECT_EQ(t.exitCode, 1);
	EXPECT_EQ(t.err, "fuse: invalid argument `/tmp'\n");

	FsRun none = start({"cfs", "-f"});
	Finished n = finish(none);
	EXPECT_EQ(n.exitCode, 1);
	EXPECT_EQ(n.err, "error: no mountpoint specified\n");
}

// Plays the file-system module on the channel's far end.
class Module {
public:
	explicit Module(int fd) : fd_(fd) {}

	void send(const std::vector<char> &bytes)
	{
		ASSERT_EQ(write(fd_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	}

	static std::vector<char> request(uint32_t opcode, uint64_t unique, const void *body, size_t size)
	{
		fuse_in_header in{};
		in.len = static_cast<uint32_t>(sizeof(in) + size);
		in.opcode = opcode;
		in.unique = unique;
		in.nodeid = 1;
		std::vector<char> bytes(sizeof(in) + size);
		std::memcpy(bytes.data(), &in, sizeof(in));
		if (size)
			std::memcpy(bytes.data() + sizeof(in), body, size);
		return bytes;
	}

	// One reply: its header and body.
	bool reply(fuse_out_header &header, std::vector<char> &body)
	{
		if (!readExactly(&header, sizeof(header)) || header.len < sizeof(header))
			return false;
		body.resize(header.len - sizeof(header));
		return readExactly(body.data(), body.size());
	}

	bool ended()
	{
		char byte;
		return read(fd_.get(), &byte, 1) == 0;
	}

	// The module's end goes, as when its process dies.
	void close() { fd_.reset(); }

	// The end of the stream within timeout, nothing read before it.
	bool endedWithin(std::chrono::milliseconds timeout)
	{
		pollfd ready{fd_.get(), POLLIN, 0};
		return poll(&ready, 1, static_cast<int>(timeout.count())) == 1 && ended();
	}

private:
	bool readExactly(void *buf, size_t size)
	{
		size_t got = 0;
		while (got < size) {
			const ssize_t n = read(fd_.get(), static_cast<char *>(buf) + got, size - got);
			if (n <= 0)
				return false;
			got += static_cast<size_t>(n);
		}
		return true;
	}

	support::UniqueFd fd_;
};

class ServedMountTest : public MountTest {
protected:
	void SetUp() override
	{
		MountTest::SetUp();
		mountpoint_ = dir_ + "/mnt";
		fs::create_directory(mountpoint_);
		const std::string socketPath = dir_ + "/module.sock";
		listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath.c_str());
		ASSERT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
		ASSERT_EQ(listen(listener_.get(), 1), 0);
		setenv("ORVELFS_TEST_MODULE_SOCKET", socketPath.c_str(), 1);
	}

	// The module's end of the channel, from the stand-in; conn stays open
	// for its late status.
	int acceptModuleEnd(support::UniqueFd &conn)
	{
		// a stand-in that never comes fails the test instead of hanging it
		pollfd ready{listener_.get(), POLLIN, 0};
		if (poll(&ready, 1, 60000) != 1)
			return -1;
		conn.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
		if (!conn)
			return -1;
		char byte;
		iovec iov{&byte, 1};
		alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
		msghdr msg{};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
		if (recvmsg(conn.get(), &msg, MSG_CMSG_CLOEXEC) != 1 || !CMSG_FIRSTHDR(&msg))
			return -1;
		int fd;
		std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof(fd));
		return fd;
	}

	// cfs asks for 4 MiB writes; the one-call main's file system does not.
	void init(Module &module, bool cfs = true)
	{
		const fuse_init_in in{7, 19, 0x01000000u, FUSE_MODULE_INIT_FLAGS};
		module.send(Module::request(FUSE_INIT, 1, &in, sizeof(in)));
		fuse_out_header header;
		std::vector<char> body;
		ASSERT_TRUE(module.reply(header, body));
		ASSERT_EQ(header.error, 0);
		ASSERT_GE(body.size(), sizeof(fuse_init_out));
		fuse_init_out out;
		std::memcpy(&out, body.data(), sizeof(out));
		if (cfs) {
			EXPECT_EQ(out.max_write, 4u << 20);
		}
	}

	std::string mountpoint_;
	support::UniqueFd listener_;
};

TEST_F(ServedMountTest, AFileSystemServesTheModuleThroughTheReturnedSocketUntilSigterm)
{
	setenv("ORVELFS_TEST_MOUNT_MODE", "late", 1);
	FsRun run = start({"cfs", "-f", "-o", "backend=fskit", mountpoint_});
	support::UniqueFd conn;
	Module module(acceptModuleEnd(conn));
	init(module);
	// the status arrives once the file system serves: it is mounted
	ASSERT_EQ(write(conn.get(), "g", 1), 1);

	// more than the first receive buffer (256 pages and a header page)
	std::vector<char> data((2u << 20) + 100, 'a');
	data.back() = 'z';
	std::vector<char> body(sizeof(fuse_write_in) + data.size());
	fuse_write_in in{};
	in.size = static_cast<uint32_t>(data.size());
	std::memcpy(body.data(), &in, sizeof(in));
	std::memcpy(body.data() + sizeof(in), data.data(), data.size());
	module.send(Module::request(FUSE_WRITE, 2, body.data(), body.size()));
	fuse_out_header header;
	std::vector<char> reply;
	ASSERT_TRUE(module.reply(header, reply));
	EXPECT_EQ(header.unique, 2u);
	ASSERT_EQ(header.error, 0);
	fuse_write_out written;
	std::memcpy(&written, reply.data(), sizeof(written));
	EXPECT_EQ(written.size, data.size());

	// two requests in one write are two requests
	std::vector<char> both = Module::request(FUSE_STATFS, 3, nullptr, 0);
	const std::vector<char> second = Module::request(FUSE_STATFS, 4, nullptr, 0);
	both.insert(both.end(), second.begin(), second.end());
	module.send(both);
	std::vector<uint64_t> answered;
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(module.reply(header, reply));
		EXPECT_EQ(header.error, 0);
		answered.push_back(header.unique);
	}
	std::sort(answered.begin(), answered.end());
	EXPECT_EQ(answered, (std::vector<uint64_t>{3, 4}));

	ASSERT_EQ(kill(run.pid, SIGTERM), 0);
	Finished f = finish(run);
	EXPECT_EQ(f.exitCode, 1);
	EXPECT_NE(f.err.find("loop returned 15\n"), std::string::npos) << f.err;
	EXPECT_TRUE(module.ended());
}

bool isMountPoint(const std::string &path)
{
	struct stat self, parent;
	return stat(path.c_str(), &self) == 0 && stat((path + "/..").c_str(), &parent) == 0 &&
	       self.st_dev != parent.st_dev;
}

// The mount program reported success for a directory that is a mount point:
// the session keeps it as a disk, and SIGTERM unmounts it.
TEST_F(ServedMountTest, ASigtermUnmountsWhatTheMountProgramMounted)
{
	if (mount("orvelfs-test", mountpoint_.c_str(), "tmpfs", 0, "size=64k") != 0)
		GTEST_SKIP() << "cannot mount tmpfs here";
	ASSERT_TRUE(isMountPoint(mountpoint_));
	setenv("ORVELFS_TEST_MOUNT_MODE", "mounted", 1);
	FsRun run = start({"cfs", "-f", "-o", "backend=fskit", mountpoint_});
	support::UniqueFd conn;
	Module module(acceptModuleEnd(conn));
	init(module);
	ASSERT_EQ(kill(run.pid, SIGTERM), 0);
	Finished f = finish(run);
	EXPECT_NE(f.err.find("loop returned 15\n"), std::string::npos) << f.err;
	EXPECT_FALSE(isMountPoint(mountpoint_));
	if (isMountPoint(mountpoint_))
		umount2(mountpoint_.c_str(), MNT_DETACH);
}

TEST_F(ServedMountTest, AFailedStatusFailsTheMountOrEndsTheLoop)
{
	// sent with the descriptor: the mount itself fails
	setenv("ORVELFS_TEST_MOUNT_MODE", "status=5", 1);
	FsRun early = start({"cfs", "-f", "-o", "backend=fskit", mountpoint_});
	support::UniqueFd conn;
	Module earlyModule(acceptModuleEnd(conn));
	Finished e = finish(early);
	EXPECT_EQ(e.exitCode, 1);
	EXPECT_NE(e.err.find("fuse: mount failed with error: 5\n"), std::string::npos) << e.err;
	EXPECT_EQ(e.err.find("loop returned"), std::string::npos) << e.err;

	// the end of the stream instead of a status, while serving
	setenv("ORVELFS_TEST_MOUNT_MODE", "eof", 1);
	FsRun late = start({"cfs", "-f", "-o", "backend=fskit", mountpoint_});
	Module lateModule(acceptModuleEnd(conn));
	Finished l = finish(late);
	EXPECT_EQ(l.exitCode, 1);
	EXPECT_NE(l.err.find("fuse: unknown mount status\n"), std::string::npos) << l.err;
	EXPECT_NE(l.err.find("fuse: mount failed with error: -1\n"), std::string::npos) << l.err;
	EXPECT_TRUE(lateModule.ended());
}

size_t openDescriptors()
{
	size_t count = 0;
	for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
		count++;
	return count;
}

// Polls cond for up to 30 s: the status thread lets its socket go on its own.
template <class Cond> bool eventually(Cond cond)
{
	for (int i = 0; i < 3000; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return cond();
}

// The two mains a file system is written with: its own over the low-level
// calls (installing its signal handlers before mounting, as many do), and
// the one-call main.
struct Program {
	const char *name;
	const char *path;
	int failedMountExit;
};
const Program kPrograms[] = {{"cfs", C_FS_PATH, 1}, {"cmain", C_MAIN_FS_PATH, 4}};

// Whether pid still runs (or at least has not been reaped) after delay.
bool stillRunningAfter(pid_t pid, std::chrono::milliseconds delay)
{
	std::this_thread::sleep_for(delay);
	siginfo_t info{};
	return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// The daemon a background start left: program running with mountpoint on
// its command line, other than the starter.
pid_t daemonOf(const char *program, const std::string &mountpoint, pid_t starter)
{
	for (const auto &entry : fs::directory_iterator("/proc")) {
		const std::string name = entry.path().filename();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		const pid_t pid = std::stoi(name);
		std::error_code ec;
		if (pid == starter || fs::read_symlink(entry.path() / "exe", ec) != fs::path(realPath(program)))
			continue;
		std::string cmdline = readFile(entry.path() / "cmdline");
		std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
		if (cmdline.find(mountpoint) != std::string::npos)
			return pid;
	}
	return -1;
}

// Gone, or a zombie its new parent has not reaped yet.
bool gone(pid_t pid)
{
	const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
	const size_t close = stat.rfind(')');
	return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

// A starter that returned before the mount existed let a script's next
// write land in the bare directory; the daemon must also still end on the
// termination signals after the fork.
TEST_F(ServedMountTest, InTheBackgroundTheStarterReturnsOnceMountedAndTheDaemonEndsOnSigterm)
{
	setenv("ORVELFS_TEST_MOUNT_MODE", "late", 1);
	setenv("CFS_SIGNALS_FIRST", "1", 1);
	// with the handlers installed the daemon forks from a threaded process and
	// starts a thread in the child, which the thread sanitizer refuses unless
	// told otherwise
	const char *sanitizer = getenv("TSAN_OPTIONS");
	const std::string savedSanitizer = sanitizer ? sanitizer : "";
	setenv("TSAN_OPTIONS", (savedSanitizer + " die_after_fork=0").c_str(), 1);
	for (const Program &program : kPrograms) {
		SCOPED_TRACE(program.name);
		FsRun run = start({program.name, "-o", "backend=fskit", mountpoint_}, program.path);
		support::UniqueFd conn;
		Module module(acceptModuleEnd(conn));
		init(module, program.path == kPrograms[0].path);
		EXPECT_TRUE(stillRunningAfter(run.pid, std::chrono::milliseconds(300)))
			<< "the starter returned before the mount program's status";
		ASSERT_EQ(write(conn.get(), "g", 1), 1);
		Finished f = finish(run);
		EXPECT_EQ(f.exitCode, 0) << f.err;
		EXPECT_EQ(f.err, "");

		const pid_t daemon = daemonOf(program.path, mountpoint_, run.pid);
		ASSERT_GT(daemon, 0);
		ASSERT_EQ(kill(daemon, SIGTERM), 0);
		EXPECT_TRUE(module.endedWithin(std::chrono::seconds(20))) << "the daemon ignored SIGTERM";
		EXPECT_TRUE(eventually([&] { return gone(daemon); }));
		if (!gone(daemon))
			kill(daemon, SIGKILL);
	}
	unsetenv("CFS_SIGNALS_FIRST");
	if (sanitizer)
		setenv("TSAN_OPTIONS", savedSanitizer.c_str(), 1);
	else
		unsetenv("TSAN_OPTIONS");
}

// The mount program reports a failure after serving began (the module could
// not set the volume up): the command fails, its error said before it ends,
// in the background and in the foreground.
TEST_F(ServedMountTest, AMountThatFailsAfterServingBeganFailsTheCommand)
{
	setenv("ORVELFS_TEST_MOUNT_MODE", "late=5", 1);
	for (const Program &program : kPrograms) {
		for (const bool foreground : {false, true}) {
			SCOPED_TRACE(testing::Message() << program.name << (foreground ? " -f" : ""));
			std::vector<std::string> args{program.name, "-o", "backend=fskit", mountpoint_};
			if (foreground)
				args.insert(args.begin() + 1, "-f");
			FsRun run = start(args, program.path);
			support::UniqueFd conn;
			Module module(acceptModuleEnd(conn));
			init(module, program.path == kPrograms[0].path);
			ASSERT_EQ(write(conn.get(), "g", 1), 1);
			Finished f = finish(run);
			EXPECT_EQ(f.exitCode, program.failedMountExit) << f.err;
			EXPECT_NE(f.err.find("fuse: mount failed with error: 5\n"), std::string::npos) << f.err;
			EXPECT_TRUE(module.ended());
		}
	}
}

// The module may close the channel before the mount program's failure
// arrives; the one-call main still waits for it instead of calling the
// end of the loop a success.
TEST_F(ServedMountTest, TheOneCallMainWaitsForTheStatusOfAChannelThatEndedFirst)
{
	setenv("ORVELFS_TEST_MOUNT_MODE", "late=5", 1);
	FsRun run = start({"cmain", "-f", "-o", "backend=fskit", mountpoint_}, C_MAIN_FS_PATH);
	support::UniqueFd conn;
	{
		Module module(acceptModuleEnd(conn));
		init(module, false);
	}
	EXPECT_TRUE(stillRunningAfter(run.pid, std::chrono::milliseconds(300)));
	ASSERT_EQ(write(conn.get(), "g", 1), 1);
	Finished f = finish(run);
	EXPECT_EQ(f.exitCode, 4) << f.err;
	EXPECT_NE(f.err.find("fuse: mount failed with error: 5\n"), std::string::npos) << f.err;
}

// Ctrl-C or SIGTERM on a foreground file system is how a user stops it.
TEST_F(ServedMountTest, ATerminationSignalIsACleanStopOfTheOneCallMain)
{
	setenv("ORVELFS_TEST_MOUNT_MODE", "late", 1);
	for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
		SCOPED_TRACE(sig);
		FsRun run = start({"cmain", "-f", "-o", "backend=fskit", mountpoint_}, C_MAIN_FS_PATH);
		support::UniqueFd conn;
		Module module(acceptModuleEnd(conn));
		init(module, false);
		ASSERT_EQ(write(conn.get(), "g", 1), 1);
		ASSERT_EQ(kill(run.pid, sig), 0);
		Finished f = finish(run);
		EXPECT_EQ(f.exitCode, 0) << f.err;
		EXPECT_TRUE(module.ended());
	}
}

// Reads what fd has until text appears or timeout passes.
bool waitForText(int fd, const std::string &text, std::string &seen, std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (seen.find(text) == std::string::npos) {
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		pollfd ready{fd, POLLIN, 0};
		if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1)
			return false;
		char buf[512];
		const ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			return false;
		seen.append(buf, static_cast<size_t>(n));
	}
	return true;
}

// A volume with an open file cannot be unmounted: SIGTERM then leaves it
// mounted and served (ending the loop would leave a dead mount and lose the
// writes still to come through the open file); once it is free, SIGTERM ends it.
TEST_F(ServedMountTest, ASigtermOnABusyVolumeKeepsServingIt)
{
	if (mount("orvelfs-test", mountpoint_.c_str(), "tmpfs", 0, "size=64k") != 0)
		GTEST_SKIP() << "cannot mount tmpfs here";
	setenv("ORVELFS_TEST_MOUNT_MODE", "mounted", 1);
	FsRun run = start({"cfs", "-f", "-o", "backend=fskit", mountpoint_});
	support::UniqueFd conn;
	Module module(acceptModuleEnd(conn));
	init(module);
	support::UniqueFd busy(open((mountpoint_ + "/open").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
	ASSERT_TRUE(busy);

	ASSERT_EQ(kill(run.pid, SIGTERM), 0);
	std::string err;
	EXPECT_TRUE(waitForText(run.err.get(), "fuse: failed to unmount " + realPath(mountpoint_) + ": Device or resource busy\n",
				err, std::chrono::seconds(20)))
		<< err;
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	module.send(Module::request(FUSE_STATFS, 7, nullptr, 0));
	fuse_out_header header;
	std::vector<char> body;
	ASSERT_TRUE(module.reply(header, body)) << "the file system stopped serving its mounted volume";
	EXPECT_EQ(header.unique, 7u);
	EXPECT_TRUE(isMountPoint(mountpoint_));

	busy.reset();
	ASSERT_EQ(kill(run.pid, SIGTERM), 0);
	Finished f = finish(run);
	EXPECT_NE(f.err.find("loop returned 15\n"), std::string::npos) << err << f.err;
	EXPECT_FALSE(isMountPoint(mountpoint_));
	if (isMountPoint(mountpoint_))
		umount2(mountpoint_.c_str(), MNT_DETACH);
}

// The module ends the session. One that ended the volume first (DESTROY) leaves the
// file system to unmount as usual; one that died with it left a dead mount, which stays
// until it is unmounted, so nothing written by its path lands in the directory underneath.
TEST_F(ServedMountTest, AModuleThatDiesLeavesItsDeadMountInPlace)
{
	struct Case {
		const char *what;
		bool destroyed;
	};
	for (const Case &c : {Case{"the volume ended", true}, Case{"the module died", false}}) {
		SCOPED_TRACE(c.what);
		if (mount("orvelfs-test", mountpoint_.c_str(), "tmpfs", 0, "size=64k") != 0)
			GTEST_SKIP() << "cannot mount tmpfs here";
		setenv("ORVELFS_TEST_MOUNT_MODE", "mounted", 1);
		FsRun run = start({"cfs", "-f", "-o", "backend=fskit", mountpoint_});
		support::UniqueFd conn;
		Module module(acceptModuleEnd(conn));
		init(module);
		if (c.destroyed) {
			module.send(Module::request(FUSE_DESTROY, 9, nullptr, 0));
			fuse_out_header header;
			std::vector<char> body;
			ASSERT_TRUE(module.reply(header, body));
			EXPECT_EQ(header.error, 0);
		}
		module.close();
		Finished f = finish(run);
		EXPECT_EQ(isMountPoint(mountpoint_), !c.destroyed) << f.err;
		const std::string told = "fuse: the connection to " + realPath(mountpoint_) +
					 " was lost: it stays mounted, dead, until it is unmounted\n";
		EXPECT_EQ(f.err.find(told) != std::string::npos, !c.destroyed) << f.err;
		while (isMountPoint(mountpoint_))
			umount2(mountpoint_.c_str(), MNT_DETACH);
	}
}

#define LIB(name) library().symbol<decltype(&name)>(#name)

// allow_root asks for what the road cannot enforce (the module's requests carry no
// caller): the mount is refused instead of admitting everyone.
TEST_F(ServedMountTest, AllowRootIsRefusedBeforeAnythingIsMounted)
{
	char name[] = "fs";
	char backend[] = "-obackend=fskit";
	char allowRoot[] = "-oallow_root";
	char *argv[] = {name, backend, allowRoot, nullptr};
	fuse_arg_vector args = {3, argv, 0};
	fuse_node_operations ops{};
	fuse_lowlevel_session *se = LIB(fuse_session_new)(&args, &ops, sizeof(ops), nullptr);
	LIB(fuse_opt_free_args)(&args);
	ASSERT_NE(se, nullptr);
	logged().clear();
	LIB(fuse_set_log_func)(collect);
	EXPECT_EQ(LIB(fuse_session_mount)(se, mountpoint_.c_str()), -1);
	LIB(fuse_set_log_func)(nullptr);
	EXPECT_EQ(logged(), "fuse: allow_root is not supported: the volume's requests do not say who makes them, so it "
			    "cannot be enforced\n");
	LIB(fuse_session_destroy)(se);
}

// Whether or not its wait began, a status that never comes leaves nothing
// open once the session is gone.
TEST_F(ServedMountTest, TheStatusSocketGoesWithTheSessionWhenNoStatusCame)
{
	setenv("ORVELFS_TEST_MOUNT_MODE", "late", 1);
	const size_t baseline = openDescriptors();
	for (const bool receive : {false, true}) {
		SCOPED_TRACE(receive ? "waiting" : "not yet waiting");
		char name[] = "fs";
		char backend[] = "-obackend=fskit";
		char *argv[] = {name, backend, nullptr};
		fuse_arg_vector args = {2, argv, 0};
		fuse_node_operations ops{};
		fuse_lowlevel_session *se = LIB(fuse_session_new)(&args, &ops, sizeof(ops), nullptr);
		LIB(fuse_opt_free_args)(&args);
		ASSERT_NE(se, nullptr);
		ASSERT_EQ(LIB(fuse_session_mount)(se, mountpoint_.c_str()), 0);
		support::UniqueFd conn;
		{
			Module module(acceptModuleEnd(conn));
			if (receive) {
				const fuse_init_in in{7, 19, 0x01000000u, FUSE_MODULE_INIT_FLAGS};
				module.send(Module::request(FUSE_INIT, 1, &in, sizeof(in)));
				fuse_data_buf buf{};
				ASSERT_GT(LIB(fuse_session_receive_buf)(se, &buf), 0);
				std::free(buf.mem);
			}
			LIB(fuse_session_destroy)(se);
			conn.reset(); // the stand-in gives up waiting and ends
			EXPECT_TRUE(module.ended());
		}
		EXPECT_TRUE(eventually([&] { return openDescriptors() == baseline; }))
			<< openDescriptors() << " open, " << baseline << " before";
	}
}

} // namespace
