// The built-in stacked modules driven directly through their layers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "highlevel/FsLayer.h"
#include "highlevel/Instance.h"
#include "highlevel/ModuleRegistry.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3::test {
namespace {

// Runs the built-in threadid, iconv and volicon modules as layers over small recording file
// systems, with no mount or channel. A call enters at the top layer, the module changes the
// identity, names or attributes, and the functions below record what reached them in globals that
// the test then compares. The fixtures reset their records in SetUp, so each test starts from a
// known state. A layer below has to outlive the module stacked on it. The last test instead builds
// its stack by name through an instance.
struct LayerDeleter {
	void operator()(fuse_fs *fs) const { std::free(fs); }
};
using Layer = std::unique_ptr<fuse_fs, LayerDeleter>;

// A module layer releases its record through its destroy slot.
struct ModuleDeleter {
	void operator()(fuse_fs *fs) const
	{
		fuse_fs_destroy(fs);
		std::free(fs);
	}
};
using ModuleLayer = std::unique_ptr<fuse_fs, ModuleDeleter>;

// Builds a module layer over `below` from the given options.
ModuleLayer stack(fuse_module_factory_t factory, fuse_fs *below, std::vector<std::string> opts)
{
	// Option parsing skips the first argument as the program name, so the real options start at
	// index 1.
	std::vector<char *> argv{const_cast<char *>("")};
	for (auto &o : opts)
		argv.push_back(o.data());
	fuse_arg_vector args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
	// The list ends at the first null, so a null `below` hands the factory no layer at all.
	fuse_fs *next[] = {below, nullptr};
	ModuleLayer fs(factory(&args, next));
	// Frees the vector only if parsing replaced it with an allocated copy; the strings in opts
	// stay with opts.
	fuse_opt_free_args(&args);
	return fs;
}

uid_t currentFsUid()
{
	// setfsuid returns the previous id whether or not it succeeds, and -1 is no valid id, so the
	// call reads the identity without changing it.
	return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

gid_t currentFsGid()
{
	// Reads the group in the same way, through a change that the kernel refuses.
	return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
}

// The file system below: records the identity its getattr ran under.
struct Seen {
	int calls = 0;
	uid_t uid = 0;
	gid_t gid = 0;
	std::vector<gid_t> groups;
	int openError = 0; // of opening `probe` for reading, when set
};
Seen seen;
std::string probe;

std::vector<gid_t> currentGroups()
{
	std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
	groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
	return groups;
}

int recordGetattr(const char *, struct stat *, fuse_open_info *)
{
	seen.calls++;
	seen.uid = currentFsUid();
	seen.gid = currentFsGid();
	seen.groups = currentGroups();
	if (!probe.empty()) {
		// Opened while the request's identity is in force, so the kernel's own permission check
		// decides the result.
		const int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
		seen.openError = fd == -1 ? errno : 0;
		if (fd != -1)
			close(fd);
	}
	// A fixed answer that a test can tell from the -EPERM of a module that refused the request.
	return -ENOENT;
}

class Threadid : public ::testing::Test {
protected:
	void SetUp() override
	{
		seen = {};
		fuse_path_operations ops{};
		ops.getattr = recordGetattr;
		below_.reset(fuse_fs_new(&ops, sizeof(ops), nullptr));
		ASSERT_TRUE(below_);
		top_ = stack(threadidModuleFactory, below_.get(), {});
		ASSERT_TRUE(top_);
	}
	void TearDown() override
	{
		callContext().uid = 0;
		callContext().gid = 0;
		probe.clear();
	}

	// The module takes the sender from the call context, so that is filled before the call enters
	// the top layer.
	int getattrAs(uid_t uid, gid_t gid)
	{
		callContext().uid = uid;
		callContext().gid = gid;
		struct stat st{};
		return fuse_fs_getattr(top_.get(), "/f", &st, nullptr);
	}

	// Declared first and thus destroyed last, because top_ calls into it.
	Layer below_;
	ModuleLayer top_;
};

TEST_F(Threadid, ARequestRunsUnderItsSendersIdentityAndTheThreadGetsItsOwnBack)
{
	// Taking on another user's file system id needs privilege.
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	const uid_t uid = currentFsUid();
	const gid_t gid = currentFsGid();
	EXPECT_EQ(getattrAs(501, 20), -ENOENT);
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(seen.uid, 501u);
	EXPECT_EQ(seen.gid, 20u);
	EXPECT_EQ(currentFsUid(), uid);
	EXPECT_EQ(currentFsGid(), gid);
}

// The root process's own groups (root among them) must not let a request
// read what only those groups may; the request's own group still may.
TEST_F(Threadid, ARequestIsCheckedAgainstItsOwnGroupsNotTheProcesss)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	char dir[] = "/tmp/threadid-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	// mkdtemp makes the directory 0700; without search permission user 1000 would get EACCES from
	// the directory whatever the group of the file.
	chmod(dir, 0755);
	probe = std::string(dir) + "/secret";
	const int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
	ASSERT_NE(fd, -1);
	close(fd);
	// the process holds root's group among its own, as a root shell does
	const std::vector<gid_t> before = currentGroups();
	const gid_t rootGroup = 0;
	// The raw call changes the groups of this thread alone, while the C library's setgroups would
	// change them for the whole process.
	ASSERT_EQ(syscall(SYS_setgroups, 1, &rootGroup), 0);
	const std::vector<gid_t> own = currentGroups();
	struct Case {
		gid_t fileGroup;
		int openError;
	};
	// The file is 0640 and owned by root. With group 0 the sender 1000:1000 falls to the other
	// bits, which are empty, and gets EACCES; with group 1000 the group bits let it read.
	for (const Case c : {Case{0, EACCES}, Case{1000, 0}}) {
		SCOPED_TRACE(c.fileGroup);
		ASSERT_EQ(chown(probe.c_str(), 0, c.fileGroup), 0);
		ASSERT_EQ(chmod(probe.c_str(), 0640), 0);
		seen = {};
		EXPECT_EQ(getattrAs(1000, 1000), -ENOENT);
		EXPECT_EQ(seen.calls, 1);
		EXPECT_EQ(seen.openError, c.openError);
		EXPECT_EQ(std::count(seen.groups.begin(), seen.groups.end(), 0), 0);
		EXPECT_EQ(currentGroups(), own);
	}
	syscall(SYS_setgroups, before.size(), before.data());
	unlink(probe.c_str());
	rmdir(dir);
}

TEST_F(Threadid, ARootRequestRunsUnchanged)
{
	const uid_t uid = currentFsUid();
	// No privilege is needed here, as uid 0 leaves the thread's identity alone, so the test also
	// runs for ordinary users.
	EXPECT_EQ(getattrAs(0, 20), -ENOENT);
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(seen.uid, uid);
	EXPECT_EQ(currentFsGid(), getegid());
}

// An id the kernel refuses must not leave the request to run as root.
TEST_F(Threadid, ARequestWhoseSwitchFailsIsRefusedAndNeverRunsBelow)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	const uid_t uid = currentFsUid();
	const gid_t gid = currentFsGid();
	struct Case {
		uid_t uid;
		gid_t gid;
	};
	// An id of -1 is never valid. The first pair fails on the user, the second on the group
	// although its user 501 could be taken on, and both must leave the thread as it was.
	for (const Case c : {Case{static_cast<uid_t>(-1), 20}, Case{501, static_cast<gid_t>(-1)}}) {
		SCOPED_TRACE(testing::Message() << c.uid << ":" << c.gid);
		EXPECT_EQ(getattrAs(c.uid, c.gid), -EPERM);
		// Zero calls show that the refusal came before the layer below was reached.
		EXPECT_EQ(seen.calls, 0);
		EXPECT_EQ(currentFsUid(), uid);
		EXPECT_EQ(currentFsGid(), gid);
	}
}

TEST(ThreadidFactory, NeedsExactlyOneLayerBelowAndFailsOnHelp)
{
	fuse_path_operations ops{};
	Layer below(fuse_fs_new(&ops, sizeof(ops), nullptr));
	EXPECT_FALSE(stack(threadidModuleFactory, nullptr, {}));
	EXPECT_FALSE(stack(threadidModuleFactory, below.get(), {"-h"}));
	EXPECT_TRUE(stack(threadidModuleFactory, below.get(), {"-o", "other=1"}));
}


// The file system below the iconv tests: records paths, lists and links
// the names it is given.
struct Names {
	std::vector<std::string> paths;
	std::vector<std::string> entries;
	std::string link;
};
Names names;

// Collects every fuse_log line while alive.
class LogCapture {
public:
	LogCapture()
	{
		text().clear();
		fuse_set_log_func(&LogCapture::collect);
	}
	// A null function puts the library's default logging back.
	~LogCapture() { fuse_set_log_func(nullptr); }
	std::string lines() const { return text(); }

private:
	// Static because the log callback is a plain function without a user pointer; two captures
	// alive together would mix their lines.
	static std::string &text()
	{
		static std::string t;
		return t;
	}
	static void collect(enum fuse_log_level, const char *fmt, va_list ap)
	{
		char line[1024];
		vsnprintf(line, sizeof(line), fmt, ap);
		text() += line;
	}
};

int namesGetattr(const char *path, struct stat *, fuse_open_info *)
{
	names.paths.emplace_back(path);
	return 0;
}

int namesRename(const char *from, const char *to, unsigned int)
{
	names.paths.emplace_back(from);
	names.paths.emplace_back(to);
	return 0;
}

int namesReadlink(const char *path, char *buf, size_t size)
{
	names.paths.emplace_back(path);
	std::snprintf(buf, size, "%s", names.link.c_str());
	return 0;
}

int namesReaddir(const char *path, void *buf, fuse_fill_dir_fn filler, off_t, fuse_open_info *,
		 fuse_readdir_flags)
{
	names.paths.emplace_back(path);
	for (const auto &e : names.entries)
		if (filler(buf, e.c_str(), nullptr, 0, fuse_fill_dir_flags{}) != 0)
			return -ENOMEM;
	return 0;
}

int collect(void *buf, const char *name, const fuse_fs_attr_t *, off_t, fuse_fill_dir_flags)
{
	// buf is the vector the test passed to fuse_fs_readdir; returning 0 asks for the next name.
	static_cast<std::vector<std::string> *>(buf)->emplace_back(name);
	return 0;
}

const std::string kAUmlautUtf8 = "\xC3\xA4";
const std::string kAUmlautLatin1 = "\xE4";

class Iconv : public ::testing::Test {
protected:
	void SetUp() override
	{
		names = {};
		fuse_path_operations ops{};
		ops.getattr = namesGetattr;
		ops.rename = namesRename;
		ops.readlink = namesReadlink;
		ops.readdir = namesReaddir;
		below_.reset(fuse_fs_new(&ops, sizeof(ops), nullptr));
		ASSERT_TRUE(below_);
	}

	ModuleLayer latin1Below()
	{
		// from_code names the set used below and to_code the one used by callers, so paths are
		// converted from UTF-8 to Latin-1 on the way down and names back on the way up.
		return stack(iconvModuleFactory, below_.get(), {"-o", "from_code=ISO-8859-1,to_code=UTF-8"});
	}

	Layer below_;
};

TEST_F(Iconv, PathsGoDownAndNamesComeUpInTheirOwnSets)
{
	ModuleLayer top = latin1Below();
	ASSERT_TRUE(top);
	struct stat st{};
	EXPECT_EQ(fuse_fs_getattr(top.get(), ("/" + kAUmlautUtf8).c_str(), &st, nullptr), 0);
	EXPECT_EQ(fuse_fs_rename(top.get(), ("/" + kAUmlautUtf8).c_str(), "/b", 0), 0);
	EXPECT_EQ(names.paths, (std::vector<std::string>{"/" + kAUmlautLatin1, "/" + kAUmlautLatin1, "/b"}));

	names.entries = {"x" + kAUmlautLatin1, "plain"};
	std::vector<std::string> listed;
	EXPECT_EQ(fuse_fs_readdir(top.get(), "/", &listed, collect, 0, nullptr, fuse_readdir_flags{}), 0);
	EXPECT_EQ(listed, (std::vector<std::string>{"x" + kAUmlautUtf8, "plain"}));

	names.link = "/t" + kAUmlautLatin1;
	char buf[64];
	EXPECT_EQ(fuse_fs_readlink(top.get(), "/l", buf, sizeof(buf)), 0);
	EXPECT_EQ(std::string(buf), "/t" + kAUmlautUtf8);
	// cut to the buffer, still terminated
	char small[3];
	// Three bytes hold "/t" and the terminator, with no room for the two bytes of the umlaut.
	EXPECT_EQ(fuse_fs_readlink(top.get(), "/l", small, sizeof(small)), 0);
	EXPECT_EQ(std::string(small), "/t");
}

TEST_F(Iconv, NamesThatDoNotConvertAreRefusedGoingDownAndLeftOutComingUp)
{
	ModuleLayer down = stack(iconvModuleFactory, below_.get(), {"-o", "from_code=ASCII,to_code=UTF-8"});
	ASSERT_TRUE(down);
	struct stat st{};
	EXPECT_EQ(fuse_fs_getattr(down.get(), ("/" + kAUmlautUtf8).c_str(), &st, nullptr), -EILSEQ);
	// The first path converts and the second does not; nothing may reach the layer below in that
	// case.
	EXPECT_EQ(fuse_fs_rename(down.get(), "/a", ("/" + kAUmlautUtf8).c_str(), 0), -EILSEQ);
	EXPECT_TRUE(names.paths.empty());
	// the failed conversion left no state behind
	EXPECT_EQ(fuse_fs_getattr(down.get(), "/ok", &st, nullptr), 0);

	names.entries = {"a", "b\xFF", "c"};
	std::vector<std::string> listed;
	EXPECT_EQ(fuse_fs_readdir(down.get(), "/", &listed, collect, 0, nullptr, fuse_readdir_flags{}), 0);
	EXPECT_EQ(listed, (std::vector<std::string>{"a", "c"}));
}

TEST_F(Iconv, AZeroSizeReadlinkIsRefusedWithoutTouchingTheBuffer)
{
	ModuleLayer top = latin1Below();
	ASSERT_TRUE(top);
	names.link = "/target";
	char guard = 'G';
	EXPECT_EQ(fuse_fs_readlink(top.get(), "/l", &guard, 0), -EINVAL);
	EXPECT_EQ(guard, 'G');
}

TEST_F(Iconv, AConversionMoreThanFourTimesLongerGrowsItsBuffer)
{
	ModuleLayer top = stack(iconvModuleFactory, below_.get(), {"-o", "from_code=UTF-32,to_code=UTF-8"});
	ASSERT_TRUE(top);
	struct stat st{};
	// UTF-32 spends four bytes on each character, and glibc puts a four-byte order mark in front:
	// "/" grows from 1 to 8 bytes and the 300 letters to 1204.
	EXPECT_EQ(fuse_fs_getattr(top.get(), "/", &st, nullptr), 0);
	EXPECT_EQ(fuse_fs_getattr(top.get(), std::string(300, 'a').c_str(), &st, nullptr), 0);
	// The converted paths contain zero bytes, which cut the recorded strings short, so just their
	// number is checked.
	EXPECT_EQ(names.paths.size(), 2u);
}

TEST_F(Iconv, UnknownSetsFailCreationNamingBothSets)
{
	LogCapture log;
	EXPECT_FALSE(stack(iconvModuleFactory, below_.get(), {"-o", "from_code=NO-SUCH-SET,to_code=UTF-8"}));
	EXPECT_NE(log.lines().find("fuse-iconv: cannot convert from UTF-8 to NO-SUCH-SET\n"), std::string::npos);
	EXPECT_FALSE(stack(iconvModuleFactory, nullptr, {}));
	EXPECT_NE(log.lines().find("fuse-iconv: exactly one next filesystem required\n"), std::string::npos);
}

// The file system below the volicon tests: one root attribute store.
struct Xattrs {
	bool hasFinderInfo = false;
	std::string setValue;
	std::string list; // what listxattr answers
};
Xattrs xattrs;

// Answers for whatever path and name it is asked; a missing or short buffer still gets the length
// 32.
int xaGetxattr(const char *, const char *, char *value, size_t size)
{
	if (!xattrs.hasFinderInfo)
		return -ENODATA;
	if (value && size >= 32)
		std::memset(value, 0x11, 32);
	return 32;
}

int xaSetxattr(const char *, const char *, const char *value, size_t size, int)
{
	xattrs.setValue.assign(value, size);
	return 0;
}

int xaListxattr(const char *, char *list, size_t size)
{
	if (!list || size == 0)
		return static_cast<int>(xattrs.list.size());
	if (size < xattrs.list.size())
		return -ERANGE;
	std::memcpy(list, xattrs.list.data(), xattrs.list.size());
	return static_cast<int>(xattrs.list.size());
}

class Volicon : public ::testing::Test {
protected:
	void SetUp() override
	{
		xattrs = {};
		fuse_path_operations ops{};
		ops.getxattr = xaGetxattr;
		ops.setxattr = xaSetxattr;
		ops.listxattr = xaListxattr;
		below_.reset(fuse_fs_new(&ops, sizeof(ops), nullptr));
		ASSERT_TRUE(below_);
		// The process id keeps parallel runs apart. The file is not written here, so a test has to
		// call writeIcon before volicon() can succeed.
		iconPath_ = testing::TempDir() + "volicon-" + std::to_string(getpid()) + ".icns";
	}
	void TearDown() override { unlink(iconPath_.c_str()); }

	void writeIcon(const std::string &bytes)
	{
		FILE *f = std::fopen(iconPath_.c_str(), "wb");
		ASSERT_TRUE(f);
		ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
		std::fclose(f);
	}
	ModuleLayer volicon() { return stack(voliconModuleFactory, below_.get(), {"-o", "iconpath=" + iconPath_}); }

	Layer below_;
	std::string iconPath_;
};

TEST_F(Volicon, TheIconIsServedReadOnly)
{
	std::string icon(1000, '\0');
	// Neighbouring bytes differ, so data read from a wrong offset shows up.
	for (size_t i = 0; i < icon.size(); i++)
		icon[i] = static_cast<char>(i * 7);
	writeIcon(icon);
	ModuleLayer top = volicon();
	ASSERT_TRUE(top);
	const char *path = "/.VolumeIcon.icns";
	struct stat st{};
	ASSERT_EQ(fuse_fs_getattr(top.get(), path, &st, nullptr), 0);
	// 0x8124 is octal 0100444: a regular file that everyone may read and nobody may write.
	EXPECT_EQ(st.st_mode, 0x8124u);
	EXPECT_EQ(st.st_size, 1000);

	fuse_open_info fi{};
	fuse_data_bufvec *bufv = nullptr;
	// Asks for 100 bytes at 990 of 1000 and gets the last 10.
	ASSERT_EQ(fuse_fs_read_buf(top.get(), path, &bufv, 100, 990, &fi), 0);
	ASSERT_TRUE(bufv);
	EXPECT_EQ(std::string(static_cast<char *>(bufv->buf[0].mem), bufv->buf[0].size), icon.substr(990));
	// The caller owns both blocks, and the data goes first because its pointer is in bufv.
	std::free(bufv->buf[0].mem);
	std::free(bufv);
	bufv = nullptr;
	ASSERT_EQ(fuse_fs_read_buf(top.get(), path, &bufv, 100, 1000, &fi), 0);
	EXPECT_EQ(bufv->buf[0].size, 0u);
	std::free(bufv->buf[0].mem);
	std::free(bufv);

	fi.flags = O_WRONLY;
	EXPECT_EQ(fuse_fs_open(top.get(), path, &fi), -EACCES);
	fi.flags = O_RDONLY;
	EXPECT_EQ(fuse_fs_open(top.get(), path, &fi), 0);
	EXPECT_EQ(fuse_fs_access(top.get(), path, R_OK), 0);
	EXPECT_EQ(fuse_fs_access(top.get(), path, W_OK), -EACCES);
	EXPECT_EQ(fuse_fs_unlink(top.get(), path), -EACCES);
	// mkdir gets the answer for a name that exists, not the one for a forbidden change.
	EXPECT_EQ(fuse_fs_mkdir(top.get(), path, 0755), -EEXIST);
	EXPECT_EQ(fuse_fs_rename(top.get(), "/a", path, 0), -EACCES);
}

TEST_F(Volicon, TheRootFinderInfoAlwaysCarriesTheCustomIconBit)
{
	writeIcon("icon");
	ModuleLayer top = volicon();
	ASSERT_TRUE(top);
	char value[32];
	std::memset(value, 0x55, sizeof(value));
	EXPECT_EQ(fuse_fs_getxattr(top.get(), "/", "com.apple.FinderInfo", nullptr, 0), 32);
	EXPECT_EQ(fuse_fs_getxattr(top.get(), "/", "com.apple.FinderInfo", value, 16), -ERANGE);
	ASSERT_EQ(fuse_fs_getxattr(top.get(), "/", "com.apple.FinderInfo", value, sizeof(value)), 32);
	std::string expected(32, '\0');
	// Byte 8 is the high byte of the big-endian Finder flags, where 4 is the custom icon flag
	// 0x0400.
	expected[8] = 4;
	EXPECT_EQ(std::string(value, 32), expected);

	xattrs.hasFinderInfo = true;
	ASSERT_EQ(fuse_fs_getxattr(top.get(), "/", "com.apple.FinderInfo", value, sizeof(value)), 32);
	// 0x11 | 4 is 0x15: the bits stored below are kept and the icon bit is added.
	EXPECT_EQ(value[8], 0x11 | 4);
	EXPECT_EQ(fuse_fs_removexattr(top.get(), "/", "com.apple.FinderInfo"), -EACCES);
}

TEST_F(Volicon, BelowTheRootMissingAttributeSlotsAreNotSupported)
{
	writeIcon("icon");
	fuse_path_operations none{};
	Layer bare(fuse_fs_new(&none, sizeof(none), nullptr));
	ModuleLayer top = stack(voliconModuleFactory, bare.get(), {"-o", "iconpath=" + iconPath_});
	ASSERT_TRUE(top);
	char buf[64];
	EXPECT_EQ(fuse_fs_getxattr(top.get(), "/d", "user.x", buf, sizeof(buf)), -EOPNOTSUPP);
	EXPECT_EQ(fuse_fs_listxattr(top.get(), "/d", buf, sizeof(buf)), -EOPNOTSUPP);
	// the root's list is what the module adds
	EXPECT_EQ(fuse_fs_listxattr(top.get(), "/", buf, sizeof(buf)), 21);
}

// An 8-byte value must not be read as 32 bytes: it goes below padded.
TEST_F(Volicon, AShortFinderInfoIsPaddedBeforeTheBitIsSet)
{
	writeIcon("icon");
	ModuleLayer top = volicon();
	ASSERT_TRUE(top);
	const std::string value = "ABCDEFGH";
	// A heap block of exactly 8 bytes lets a memory checker catch a read past the value.
	auto *exact = static_cast<char *>(std::malloc(value.size()));
	std::memcpy(exact, value.data(), value.size());
	EXPECT_EQ(fuse_fs_setxattr(top.get(), "/", "com.apple.FinderInfo", exact, value.size(), 0), 0);
	std::free(exact);
	std::string expected = value + std::string(24, '\0');
	expected[8] = 4;
	EXPECT_EQ(xattrs.setValue, expected);

	// other attributes and other sizes pass unchanged
	EXPECT_EQ(fuse_fs_setxattr(top.get(), "/", "com.apple.FinderInfo", "ABC", 3, 0), 0);
	EXPECT_EQ(xattrs.setValue, "ABC");
}

TEST_F(Volicon, TheRootListsTheFinderInfoOnce)
{
	writeIcon("icon");
	ModuleLayer top = volicon();
	ASSERT_TRUE(top);
	// The explicit length keeps the terminator, which is part of the list format.
	xattrs.list = std::string("user.a\0", 7);
	EXPECT_EQ(fuse_fs_listxattr(top.get(), "/", nullptr, 0), 7 + 21);
	char list[64];
	ASSERT_EQ(fuse_fs_listxattr(top.get(), "/", list, sizeof(list)), 28);
	EXPECT_EQ(std::string(list, 28), std::string("user.a\0com.apple.FinderInfo\0", 28));
	EXPECT_EQ(fuse_fs_listxattr(top.get(), "/", list, 20), -ERANGE);

	xattrs.hasFinderInfo = true;
	// The layer below lists the name already, so adding it again would give 42.
	xattrs.list = std::string("com.apple.FinderInfo\0", 21);
	EXPECT_EQ(fuse_fs_listxattr(top.get(), "/", nullptr, 0), 21);
	EXPECT_EQ(fuse_fs_listxattr(top.get(), "/", list, sizeof(list)), 21);
}

TEST_F(Volicon, CreationNeedsAnIconOfAtMostFourMebibytes)
{
	LogCapture log;
	EXPECT_FALSE(stack(voliconModuleFactory, below_.get(), {}));
	EXPECT_NE(log.lines().find("fuse-volicon: missing 'iconpath' option\n"), std::string::npos);
	// Nothing has written the icon yet, and 2 is ENOENT.
	EXPECT_FALSE(volicon());
	EXPECT_NE(log.lines().find("fuse-volicon: failed to access volume icon file (2)\n"), std::string::npos);
	// One byte over the limit fails, and the limit itself is accepted below.
	writeIcon(std::string(4 * 1024 * 1024 + 1, 'x'));
	EXPECT_FALSE(volicon());
	EXPECT_NE(log.lines().find("fuse-volicon: size limit exceeded for volume icon file\n"), std::string::npos);
	writeIcon(std::string(4 * 1024 * 1024, 'x'));
	EXPECT_TRUE(volicon());
}

// Stacked by name through an instance: threadid on top calls subdir, which
// calls the file system.
std::string stackedPath;
uid_t stackedUid;

int stackedGetattr(const char *path, struct stat *, fuse_open_info *)
{
	stackedPath = path;
	stackedUid = currentFsUid();
	return 0;
}

TEST(StackedModules, BuiltInsStackByNameWithTheLastOnTop)
{
	std::vector<std::string> strings{"testfs", "-o", "modules=subdir:threadid,subdir=data"};
	std::vector<char *> argv;
	for (std::string &str : strings)
		argv.push_back(str.data());
	argv.push_back(nullptr);
	// The last field is 0 because the strings belong to the vector; argc leaves out the closing
	// null.
	fuse_arg_vector args{static_cast<int32_t>(strings.size()), argv.data(), 0};
	fuse_path_operations ops{};
	ops.getattr = stackedGetattr;
	std::unique_ptr<fuse_instance, void (*)(fuse_instance *)> f(fuse_new_31(&args, &ops, sizeof(ops), nullptr),
								     fuse_destroy);
	fuse_opt_free_args(&args);
	ASSERT_TRUE(f);
	fuse_call_context *c = fuse_get_context();
	c->instance = f.get();
	// Without root the switch to 501 would be refused, so uid 0 is used and the identity stays as
	// it is.
	c->uid = geteuid() == 0 ? 501 : 0;
	c->gid = 20;
	struct stat st{};
	EXPECT_EQ(fuse_fs_getattr(f->fs, "/x", &st, nullptr), 0);
	EXPECT_EQ(stackedPath, "data/x");
	EXPECT_EQ(stackedUid, geteuid() == 0 ? 501u : currentFsUid());
	// The context stays with this thread after the test, so the sender is cleared for whatever
	// runs next.
	c->uid = 0;
	c->gid = 0;
}

} // namespace
} // namespace orvelfs3::test
