// The module's channel against the high-level test file system: what the
// instance's options, node table and handlers make of the module's requests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "FsChannel.h"

namespace orvelfs3::test {
namespace {

using namespace ZVChannel;
using namespace std::chrono_literals;

// One file system process and the module's channel to it, past INIT.
class HighLevel : public FsChannel {
public:
	// Starts the process and completes INIT, so a test can send operations at once. Programs
	// expected to fail during start are run through FsProcess instead.
	explicit HighLevel(const std::string &program, std::vector<std::string> args = {}, bool readyPipe = false,
			   std::vector<std::string> env = {})
		: FsChannel(program, std::move(args), readyPipe, std::move(env))
	{
		EXPECT_EQ(recordOf<fuse_init_out>(init()).major, 7u);
	}

	// Only the fields whose bits are set in the valid mask are applied; the rest of the record is
	// ignored.
	fuse_attr_out setattr(uint64_t node, const fuse_setattr_in &in)
	{
		return recordOf<fuse_attr_out>(process(FUSE_SETATTR, node, {recordPart(in)}));
	}

	// The file system's log of path operations since the last read.
	std::string calls()
	{
		// The log comes back as the value of an extended attribute on the root, with room for 8192
		// bytes. Tests also call this just to drop the entries their own setup caused.
		const Bytes value = process(FUSE_GETXATTR, FUSE_ROOT_ID,
					    {recordPart(fuse_getxattr_in{8192, 0, 0, 0}), namePart("user.calls")});
		std::string text(reinterpret_cast<const char *>(value.data()), value.size());
		// reading the log goes through getattr of nothing; the log is what was
		// there before
		return text;
	}
};

// Node ids are the peer's inode numbers, whatever the file system reports;
// names found twice are one node.
TEST(HighLevelLookup, NodeIdsAreInodeNumbersAndNamesAreFoundAgain)
{
	HighLevel fs(HLFS_PATH);
	const fuse_entry_out file = fs.lookup(FUSE_ROOT_ID, "file");
	EXPECT_GT(file.nodeid, FUSE_ROOT_ID);
	EXPECT_EQ(file.attr.ino, file.nodeid);
	EXPECT_EQ(file.entry_valid, 1u);
	EXPECT_EQ(file.attr_valid, 1u);
	EXPECT_EQ(fs.lookup(FUSE_ROOT_ID, "file").nodeid, file.nodeid);

	const fuse_entry_out sub = fs.lookup(FUSE_ROOT_ID, "sub");
	const fuse_entry_out x = fs.lookup(sub.nodeid, "x");
	// Looking up the same name twice shows two getattr calls, so the second lookup asks the file
	// system again and still arrives at the same node.
	EXPECT_EQ(fs.calls(), "getattr /file;getattr /file;getattr /sub;getattr /sub/x;");
	// "." is the directory itself, ".." its parent
	EXPECT_EQ(fs.lookup(sub.nodeid, ".").nodeid, sub.nodeid);
	EXPECT_EQ(fs.lookup(x.nodeid, "..").nodeid, sub.nodeid);
	// The root has no parent node to answer with.
	EXPECT_EQ(fs.errorOf(FUSE_LOOKUP, FUSE_ROOT_ID, {namePart("..")}), ESTALE);
	// a missing name without negative caching is an error
	EXPECT_EQ(fs.errorOf(FUSE_LOOKUP, FUSE_ROOT_ID, {namePart("missing")}), ENOENT);
	// an id the peer was never given
	EXPECT_EQ(fs.errorOf(FUSE_GETATTR, 0x7777, {recordPart(fuse_getattr_in{})}), ESTALE);
	const std::optional<int> status = fs.finish();
	ASSERT_TRUE(status.has_value());
	// This is the raw wait status; zero means a normal exit with code 0 and no signal.
	EXPECT_EQ(*status, 0) << fs.fsProcess().errors();
}

TEST(HighLevelLookup, NegativeTimeoutAnswersAMissingNameWithNodeZero)
{
	HighLevel fs(HLFS_PATH, {"-o", "negative_timeout=5"});
	const fuse_entry_out missing = fs.lookup(FUSE_ROOT_ID, "missing");
	// The lookup succeeds with node 0, which lets the peer remember for 5 seconds that the name is
	// missing; a plain ENOENT could not carry that time.
	EXPECT_EQ(missing.nodeid, 0u);
	EXPECT_EQ(missing.entry_valid, 5u);
}

TEST(HighLevelLookup, ForgetThenLookupGivesANewId)
{
	// A single loop handles requests in order, so each FORGET is done before the next lookup. With
	// several threads the lookup could overtake it and find the old node.
	HighLevel fs(HLFS_PATH, {"--single"});
	const uint64_t first = fs.lookup(FUSE_ROOT_ID, "file").nodeid;
	EXPECT_EQ(fs.lookup(FUSE_ROOT_ID, "file").nodeid, first);
	// Two lookups handed out this node, so forgetting 2 brings its count to zero and the node goes
	// away. Forgetting 1 would leave it alive under the same id.
	fs.oneWay(FUSE_FORGET, first, {recordPart(fuse_forget_in{2})});
	const uint64_t second = fs.lookup(FUSE_ROOT_ID, "file").nodeid;
	EXPECT_NE(second, first);
	// a FORGET of more than was handed out, and of ids never given, is taken
	// in stride
	fs.oneWay(FUSE_FORGET, second, {recordPart(fuse_forget_in{100})});
	fs.oneWay(FUSE_FORGET, 0x7777, {recordPart(fuse_forget_in{1})});
	EXPECT_NE(fs.lookup(FUSE_ROOT_ID, "file").nodeid, second);
}

TEST(HighLevelLookup, RememberedNodesKeepTheirIdAfterForgetInBothLoops)
{
	const std::vector<std::string> single{"--single", "-o", "remember=600"};
	const std::vector<std::string> threaded{"-o", "remember=600"};
	for (const auto &args : {single, threaded}) {
		// The single-loop list has three arguments and the threaded one two, so the size is enough
		// to label failures.
		const std::string loop = args.size() == 3 ? "single" : "threaded";
		HighLevel fs(HLFS_PATH, args);
		const uint64_t first = fs.lookup(FUSE_ROOT_ID, "file").nodeid;
		fs.oneWay(FUSE_FORGET, first, {recordPart(fuse_forget_in{1})});
		// the forget may still be on its way in the threaded loop: either way
		// the node stays for the remembering time
		EXPECT_EQ(fs.lookup(FUSE_ROOT_ID, "file").nodeid, first) << loop;
		const std::optional<int> status = fs.finish();
		ASSERT_TRUE(status.has_value());
		EXPECT_EQ(*status, 0) << loop << fs.fsProcess().errors();
	}
}

// One lookup under a set of options; mode is the whole expected value, with the file type bits
// included.
struct ModeCase {
	const char *options;
	const char *name;
	uint32_t mode;
};

TEST(HighLevelOptions, MasksReplaceThePermissionBits)
{
	// A mask gives 0777 without its bits, whatever the file had: 022 gives 0755 and fmask 133
	// gives 0644. The set-id bit of suid is lost in this way too. The last row sets only an owner,
	// so the file's own 0666 stays.
	const ModeCase cases[] = {
		{"umask=022", "file", S_IFREG | 0755},
		{"umask=022", "dir", S_IFDIR | 0755},
		{"umask=022", "suid", S_IFREG | 0755},
		{"dmask=077,fmask=133", "dir", S_IFDIR | 0700},
		{"dmask=077,fmask=133", "file", S_IFREG | 0644},
		{"uid=0", "file", S_IFREG | 0666},
	};
	for (const ModeCase &c : cases) {
		HighLevel fs(HLFS_PATH, {"-o", c.options});
		EXPECT_EQ(fs.lookup(FUSE_ROOT_ID, c.name).attr.mode, c.mode) << c.options << " " << c.name;
	}
	HighLevel owned(HLFS_PATH, {"-o", "uid=4242,gid=4343"});
	const fuse_entry_out file = owned.lookup(FUSE_ROOT_ID, "file");
	EXPECT_EQ(file.attr.uid, 4242u);
	EXPECT_EQ(file.attr.gid, 4343u);
}

TEST(HighLevelOptions, AnUnknownOptionReachesTheSessionAndFailsCreation)
{
	// Run without a channel because the process is expected to end before it serves anything.
	FsProcess process(HLFS_PATH, {"-o", "no_such_option"});
	const std::optional<int> status = process.wait(30s);
	ASSERT_TRUE(status.has_value());
	EXPECT_EQ(WEXITSTATUS(*status), 3);
	EXPECT_NE(process.errors().find("no_such_option"), std::string::npos);
}

TEST(HighLevelSetattr, PlainChainRunsInOrderAndTimesKeepWhatWasNotAsked)
{
	HighLevel fs(HLFS_PATH);
	const uint64_t file = fs.lookup(FUSE_ROOT_ID, "file").nodeid;
	fs.calls();
	fuse_setattr_in in{};
	// Three attributes asked for become three path calls in a fixed order: mode, owner, size. A
	// closing getattr supplies the attributes for the reply, so the 42 checked below was read back
	// from the file system.
	in.valid = FATTR_MODE | FATTR_UID | FATTR_SIZE;
	in.mode = 0600;
	in.uid = 7;
	in.size = 42;
	const fuse_attr_out out = fs.setattr(file, in);
	EXPECT_EQ(out.attr.mode, S_IFREG | 0600u);
	EXPECT_EQ(out.attr.size, 42u);
	EXPECT_EQ(fs.calls(), "chmod /file;chown /file;truncate /file;getattr /file;");

	fuse_setattr_in now{};
	// Only the access time is asked for, so the modification time is passed on as omit and keeps
	// its value.
	now.valid = FATTR_ATIME_NOW;
	fs.setattr(file, now);
	EXPECT_EQ(fs.calls(), "utimens(now,omit) /file;getattr /file;");
}

TEST(HighLevelSetattr, DarwinFormTriesTheWholeRecordFirst)
{
	fuse_setattr_in in{};
	in.valid = FATTR_MODE | FATTR_FLAGS;
	in.mode = 0640;
	in.flags = 0x8000;
	{
		// Without the option the setattr slot does not take the request, so the library falls back
		// to one call per attribute.
		HighLevel fs(HLFS_DARWIN_PATH);
		const uint64_t file = fs.lookup(FUSE_ROOT_ID, "file").nodeid;
		fs.calls();
		EXPECT_EQ(fs.setattr(file, in).attr.mode, S_IFREG | 0640u);
		EXPECT_EQ(fs.calls(), "chmod /file;chflags /file;getattr /file;");
	}
	{
		// Here the file system accepts the whole record, so no chmod or chflags follows.
		HighLevel fs(HLFS_DARWIN_PATH, {"--whole-setattr"});
		const uint64_t file = fs.lookup(FUSE_ROOT_ID, "file").nodeid;
		fs.calls();
		EXPECT_EQ(fs.setattr(file, in).attr.mode, S_IFREG | 0640u);
		EXPECT_EQ(fs.calls(), "setattr /file;getattr /file;");
	}
}

TEST(HighLevelEntries, MkdirSymlinkAndMknodNameNewNodes)
{
	HighLevel fs(HLFS_PATH);
	const fuse_entry_out dir =
		recordOf<fuse_entry_out>(fs.process(FUSE_MKDIR, FUSE_ROOT_ID, {recordPart(fuse_mkdir_in{0755, 0}), namePart("new")}));
	EXPECT_TRUE(S_ISDIR(dir.attr.mode));
	const fuse_entry_out link = recordOf<fuse_entry_out>(
		fs.process(FUSE_SYMLINK, dir.nodeid, {namePart("l"), namePart("/target/of/link")}));
	const Bytes target = fs.process(FUSE_READLINK, link.nodeid, {});
	// Built from the length of the reply, since link contents arrive without a terminating null.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(target.data()), target.size()), "/target/of/link");
	// a regular file goes through create, getattr and release, never mknod
	fs.calls();
	// Create leaves the file open, so a release has to follow, or the file system would keep a
	// handle that nobody closes.
	const fuse_entry_out file = recordOf<fuse_entry_out>(
		fs.process(FUSE_MKNOD, dir.nodeid, {recordPart(fuse_mknod_in{S_IFREG | 0644, 0, 0, 0}), namePart("f")}));
	EXPECT_TRUE(S_ISREG(file.attr.mode));
	EXPECT_EQ(fs.calls(), "create /new/f;getattr /new/f;release /new/f;");
	EXPECT_EQ(fs.errorOf(FUSE_MKDIR, FUSE_ROOT_ID, {recordPart(fuse_mkdir_in{0755, 0}), namePart("new")}), EEXIST);

	const auto st = recordOf<fuse_statfs_out>(fs.process(FUSE_STATFS, FUSE_ROOT_ID, {}));
	EXPECT_EQ(st.st.bsize, 4096u);
	EXPECT_EQ(st.st.blocks, 1000u);
}

TEST(HighLevelModules, SubdirPrefixesEveryPath)
{
	// The layer puts sub in front of each path, so x at the root is really sub/x, and file, which
	// exists only above sub, is not found.
	HighLevel fs(HLFS_PATH, {"-o", "modules=subdir,subdir=sub"});
	const fuse_entry_out x = fs.lookup(FUSE_ROOT_ID, "x");
	EXPECT_TRUE(S_ISREG(x.attr.mode));
	EXPECT_EQ(fs.errorOf(FUSE_LOOKUP, FUSE_ROOT_ID, {namePart("file")}), ENOENT);
	EXPECT_EQ(fs.calls(), "getattr sub/x;getattr sub/file;");
}

TEST(HighLevelModules, AnUnknownModuleFailsWithTheLoadersMessage)
{
	FsProcess process(HLFS_PATH, {"-o", "modules=nosuch"});
	// The time limit turns a process that hangs into a failed test.
	const std::optional<int> status = process.wait(30s);
	ASSERT_TRUE(status.has_value());
	EXPECT_EQ(WEXITSTATUS(*status), 3);
	const std::string errors = process.errors();
	EXPECT_NE(errors.find("fuse: dlopen(libfusemod_nosuch.so) failed: libfusemod_nosuch.so: cannot open shared object file"),
		  std::string::npos)
		<< errors;
}

TEST(HighLevelModules, ALoadedModuleStacksOnABuiltInOne)
{
	// The empty name between the two colons is passed over. LD_LIBRARY_PATH lets the loader find
	// the test module, which is not built in.
	HighLevel fs(HLFS_PATH, {"-o", "modules=subdir::hltest,subdir=sub"}, false,
		     {std::string("LD_LIBRARY_PATH=") + HLFS_MODULE_DIR});
	const fuse_entry_out x = fs.lookup(FUSE_ROOT_ID, "x");
	// No uid option was given, so this owner marks the loaded module's work, while the path sub/x
	// in the log marks that of subdir.
	EXPECT_EQ(x.attr.uid, 4242u);
	EXPECT_EQ(fs.calls(), "getattr sub/x;");
	const std::optional<int> status = fs.finish();
	ASSERT_TRUE(status.has_value());
	EXPECT_EQ(*status, 0) << fs.fsProcess().errors();
}

TEST(HighLevelModules, ALibraryWithoutTheFactorySymbolIsRefused)
{
	// This library is found and loaded, but it lacks the symbol whose name is put together from
	// the module name, here fuse_module_nofactory_factory.
	FsProcess process(HLFS_PATH, {"-o", "modules=nofactory"}, false,
			    {std::string("LD_LIBRARY_PATH=") + HLFS_MODULE_DIR});
	const std::optional<int> status = process.wait(30s);
	ASSERT_TRUE(status.has_value());
	EXPECT_EQ(WEXITSTATUS(*status), 3);
	const std::string errors = process.errors();
	EXPECT_NE(errors.find("fuse: symbol <fuse_module_nofactory_factory> not found in module: "), std::string::npos)
		<< errors;
}

TEST(HighLevelModules, AModuleNameWithASlashIsRefusedBeforeLoading)
{
	// The loader takes a name with a slash as a path, so such a module name could reach outside
	// the library search path. The missing dlopen message shows that the loader was never asked.
	FsProcess process(HLFS_PATH, {"-o", "modules=../evil"});
	const std::optional<int> status = process.wait(30s);
	ASSERT_TRUE(status.has_value());
	EXPECT_EQ(WEXITSTATUS(*status), 3);
	const std::string errors = process.errors();
	EXPECT_NE(errors.find("fuse: invalid module name: ../evil"), std::string::npos) << errors;
	EXPECT_EQ(errors.find("dlopen"), std::string::npos) << errors;
}

TEST(HighLevelMain, TheOneCallMainServesADescriptorMountUntilThePeerLeaves)
{
	// The mount point names descriptor 3, the channel the process already holds, so nothing is
	// mounted. The option umask=077 turns the file's mode into 0700, which shows that options get
	// through this way of starting as well.
	HighLevel fs(HLFS_PATH, {"--main", "-f", "-o", "backend=fskit,umask=077", "/dev/fd/3"});
	const fuse_entry_out file = fs.lookup(FUSE_ROOT_ID, "file");
	EXPECT_EQ(file.attr.mode, S_IFREG | 0700u);
	const std::optional<int> status = fs.finish();
	ASSERT_TRUE(status.has_value());
	EXPECT_TRUE(WIFEXITED(*status));
	EXPECT_EQ(WEXITSTATUS(*status), 0) << fs.fsProcess().errors();
}

TEST(HighLevelMain, ExitCodesOfTheOneCallMain)
{
	struct Case {
		std::vector<std::string> args;
		int code;
		const char *output;
	};
	// The exit code tells how far the start got: 1 for arguments that cannot be parsed, 2 for no
	// mount point, 3 for an instance that could not be created and 4 for a failed mount.
	const Case cases[] = {
		{{"--main", "-f"}, 2, "error: no mountpoint specified"},
		{{"--main", "-f", "/dev/fd/3", "/second"}, 1, "fuse: invalid argument `/second'"},
		{{"--main", "-f", "-o", "modules=nosuch", "/dev/fd/3"}, 3, "fuse: dlopen(libfusemod_nosuch.so) failed"},
		{{"--main", "-f", "/dev/fd/99"}, 4, "fuse: Invalid file descriptor /dev/fd/99"},
	};
	for (const Case &c : cases) {
		FsProcess process(HLFS_PATH, c.args);
		const std::optional<int> status = process.wait(30s);
		ASSERT_TRUE(status.has_value());
		EXPECT_EQ(WEXITSTATUS(*status), c.code) << c.output;
		EXPECT_NE(process.errors().find(c.output), std::string::npos) << c.output;
	}
}

TEST(HighLevelInterrupt, AnInterruptEndsASlowOperation)
{
	HighLevel fs(HLFS_PATH, {"--interruptible"}, true);
	// Built by hand because the interrupt has to name this request by its unique number, which
	// must be read before the request is moved away.
	Request slow(FUSE_LOOKUP, FUSE_ROOT_ID, getuid(), getgid(), static_cast<uint32_t>(getpid()),
		     {namePart("slow")});
	const uint64_t unique = slow.unique();
	// Sending waits for the reply, so it runs on a thread of its own and leaves this one free to
	// interrupt. An error reply arrives as an exception and is turned into its errno; 0 would mean
	// that the lookup succeeded.
	auto answer = std::async(std::launch::async, [&] {
		try {
			fs.send(std::move(slow));
			return 0;
		} catch (const std::system_error &e) {
			return e.code().value();
		}
	});
	// Waits until the process reports ready, so that the interrupt does not go out before the
	// operation has begun.
	ASSERT_TRUE(fs.fsProcess().waitReady(30s));
	fs.oneWay(FUSE_INTERRUPT, 0, {recordPart(fuse_interrupt_in{unique})});
	// the operation sleeps for 30 seconds unless the signal cuts it short
	ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
	EXPECT_EQ(answer.get(), EINTR);
}

} // namespace
} // namespace orvelfs3::test
