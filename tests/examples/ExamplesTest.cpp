// The example file systems through their one-call main, with the socket as
// the "/dev/fd/3" mount point.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FsChannel.h"

namespace orvelfs3::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An example serving the channel in the foreground, past INIT.
class Example : public FsChannel {
public:
	// INIT is exchanged here, so a test body can send requests as soon as the object exists. A
	// constructor cannot use ASSERT, so a wrong major version is recorded while the test goes on.
	Example(const std::string &program, std::vector<std::string> args)
		: FsChannel(program, withMountPoint(std::move(args)), false, {}, false)
	{
		EXPECT_EQ(recordOf<fuse_init_out>(init()).major, 7u);
	}

	// Started under a descriptor limit of its own ("SOFT:HARD", as prlimit takes it).
	Example(const std::string &program, std::vector<std::string> args, const std::string &nofile)
		: FsChannel(kPrlimit, underLimit(program, std::move(args), nofile), false, {}, false)
	{
		EXPECT_EQ(recordOf<fuse_init_out>(init()).major, 7u);
	}

	// Closing the channel ends the example cleanly.
	void expectCleanEnd()
	{
		const std::optional<int> status = finish();
		// Without a status there is nothing to decode below. ASSERT returns from this helper only;
		// the calling test carries on.
		ASSERT_TRUE(status.has_value());
		// WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first and a
		// death by signal fails too.
		EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << fsProcess().errors();
	}

	// Opens the directory, reads page after page until an empty reply, then releases the handle.
	// Names land in a set, so tests compare neither order nor repeats.
	std::set<std::string> list(uint64_t dir)
	{
		const uint64_t fh = recordOf<fuse_open_out>(process(FUSE_OPENDIR, dir, {recordPart(fuse_open_in{})})).fh;
		std::set<std::string> names;
		uint64_t offset = 0;
		// bounded: a listing that repeats itself must fail, not hang
		for (int page = 0;; page++) {
			if (page == 1000) {
				// Not fatal, so the handle is still released and the names gathered so far are
				// returned.
				ADD_FAILURE() << "the listing does not end";
				break;
			}
			fuse_read_in in{};
			in.fh = fh;
			// Zero for the first page, then the off value of the last entry decoded. It is a
			// cookie from the file system, not a count of bytes received.
			in.offset = offset;
			in.size = 4096;
			const Bytes body = process(FUSE_READDIR, dir, {recordPart(in)});
			if (body.empty())
				break;
			for (size_t at = 0; at + sizeof(fuse_dirent) <= body.size();) {
				const auto d = recordOf<fuse_dirent>(body, at);
				// Names in a dirent carry no terminating NUL, so the length must come from
				// namelen.
				names.emplace(reinterpret_cast<const char *>(body.data()) + at + sizeof(d), d.namelen);
				offset = d.off;
				// Records are padded to 8 bytes: "hello" takes 24 + 5 = 29 bytes, rounded up to
				// 32. Stepping by the bare length would misread the next header.
				at += FUSE_DIRENT_SIZE(d.namelen);
			}
		}
		fuse_release_in release{};
		release.fh = fh;
		process(FUSE_RELEASEDIR, dir, {recordPart(release)});
		return names;
	}

	// Returns the handle that read() and release() need. Tests that expect a refusal go through
	// errorOf instead.
	uint64_t open(uint64_t node, uint32_t flags)
	{
		return recordOf<fuse_open_out>(process(FUSE_OPEN, node, {recordPart(fuse_open_in{flags, 0})})).fh;
	}

	std::string read(uint64_t node, uint64_t fh, uint64_t offset, uint32_t size)
	{
		fuse_read_in in{};
		in.fh = fh;
		in.offset = offset;
		in.size = size;
		const Bytes body = process(FUSE_READ, node, {recordPart(in)});
		// The length is that of the reply, not the size asked for, so a read across the end comes
		// back shorter and one at the end is empty.
		return std::string(reinterpret_cast<const char *>(body.data()), body.size());
	}

	// The descriptor-limit tests rely on this giving back the handle's descriptor while the node
	// stays known.
	void release(uint64_t node, uint64_t fh)
	{
		fuse_release_in in{};
		in.fh = fh;
		process(FUSE_RELEASE, node, {recordPart(in)});
	}

	// CREATE's node and handle, or its error.
	struct Created {
		uint64_t node = 0;
		uint64_t fh = 0;
		// Zero on success. Otherwise it holds the errno value, and node and fh keep their zeros
		// and must not be used.
		int error = 0;
	};
	// Adds O_CREAT itself and fixes the mode at 0644, so callers pass just the access mode and
	// extras such as O_EXCL.
	Created create(uint64_t dir, const std::string &name, uint32_t flags)
	{
		Created made;
		try {
			const Bytes body = process(FUSE_CREATE, dir,
						   {recordPart(fuse_create_in{flags | O_CREAT, S_IFREG | 0644, 0, 0}), namePart(name)});
			made.node = recordOf<fuse_entry_out>(body).nodeid;
			// The reply is two records back to back: the entry first, the open result right behind
			// it.
			made.fh = recordOf<fuse_open_out>(body, sizeof(fuse_entry_out)).fh;
		} catch (const std::system_error &e) {
			made.error = e.code().value();
		}
		return made;
	}

	// Public because tests check that it can be executed, and skip if not, before they construct
	// an Example with a limit.
	static constexpr const char *kPrlimit = "/usr/bin/prlimit";

private:
	static std::vector<std::string> underLimit(const std::string &program, std::vector<std::string> args,
						   const std::string &nofile)
	{
		// Gives, for instance, "--nofile=64:64 -- program -f ... /dev/fd/3". The "--" ends
		// prlimit's own options, so "-f" reaches the example.
		std::vector<std::string> line{"--nofile=" + nofile, "--", program};
		// The temporary vector lives until the loop ends, so its strings can be moved out.
		for (std::string &arg : withMountPoint(std::move(args)))
			line.push_back(std::move(arg));
		return line;
	}

	static std::vector<std::string> withMountPoint(std::vector<std::string> args)
	{
		args.insert(args.begin(), "-f");
		args.push_back("/dev/fd/3");
		return args;
	}
};

TEST(Hello, ListsAndReadsItsOneReadOnlyFile)
{
	Example hello(HELLO_PATH, {});
	EXPECT_EQ(hello.list(FUSE_ROOT_ID), (std::set<std::string>{".", "..", "hello"}));
	const fuse_entry_out file = hello.lookup(FUSE_ROOT_ID, "hello");
	EXPECT_EQ(file.attr.mode, S_IFREG | 0444u);
	// "Hello, world!" is 13 characters and the newline makes 14. That is why the read at offset 7
	// yields "world" and the one at 14 is empty.
	EXPECT_EQ(file.attr.size, 14u);
	EXPECT_EQ(hello.errorOf(FUSE_LOOKUP, FUSE_ROOT_ID, {namePart("other")}), ENOENT);

	const uint64_t fh = hello.open(file.nodeid, O_RDONLY);
	EXPECT_EQ(hello.read(file.nodeid, fh, 0, 4096), "Hello, world!\n");
	EXPECT_EQ(hello.read(file.nodeid, fh, 7, 5), "world");
	EXPECT_EQ(hello.read(file.nodeid, fh, 14, 4096), "");
	hello.release(file.nodeid, fh);
	EXPECT_EQ(hello.errorOf(FUSE_OPEN, file.nodeid, {recordPart(fuse_open_in{O_WRONLY, 0})}), EACCES);
	hello.expectCleanEnd();
}

// A fresh backing directory, removed with everything in it.
class BackingDir {
public:
	BackingDir()
	{
		// mkdtemp fills in the X characters in place, so this must be a writable array and not a
		// pointer to a literal.
		char name[] = "/tmp/passthrough-XXXXXX";
		if (!mkdtemp(name))
			throw std::system_error(errno, std::generic_category(), "mkdtemp");
		path_ = name;
	}
	~BackingDir()
	{
		// The error_code overload keeps a failed removal from throwing out of the destructor.
		std::error_code ignored;
		fs::remove_all(path_, ignored);
	}
	// A copy would remove the same directory a second time, possibly while the other object still
	// uses it.
	BackingDir(const BackingDir &) = delete;
	BackingDir &operator=(const BackingDir &) = delete;

	const fs::path &path() const { return path_; }

	// Reads the backing file directly, past the example. A missing file gives an empty string, so
	// comparing with non-empty data also proves that the file exists.
	std::string contents(const std::string &name) const
	{
		std::ifstream in(path_ / name, std::ios::binary);
		std::ostringstream text;
		text << in.rdbuf();
		return text.str();
	}

private:
	fs::path path_;
};

// Both mirrors, the high-level and the low-level one, behave alike.
class Passthrough : public testing::TestWithParam<const char *> {
protected:
	// A fixture member, so it outlives the Example local to each test body: the mirror ends before
	// its source is removed.
	BackingDir backing;
};

INSTANTIATE_TEST_SUITE_P(Examples, Passthrough, testing::Values(PASSTHROUGH_PATH, PASSTHROUGH_LL_PATH),
			 [](const testing::TestParamInfo<const char *> &info) {
				 // Test names may not hold the slashes of a path, so the index picks the name. It
				 // must follow the order of the Values above.
				 return std::string(info.index == 0 ? "HighLevel" : "LowLevel");
			 });

TEST_P(Passthrough, CreateWriteRenameAndRemoveShowInTheBackingDirectory)
{
	// The temporary stream closes at the end of the statement, so all 9 bytes are in the file
	// before the example starts.
	std::ofstream(backing.path() / "existing") << "was there";
	Example pt(GetParam(), {"-o", "source=" + backing.path().string()});
	EXPECT_EQ(pt.list(FUSE_ROOT_ID), (std::set<std::string>{".", "..", "existing"}));
	EXPECT_EQ(pt.lookup(FUSE_ROOT_ID, "existing").attr.size, 9u);

	// Sent by hand rather than through create(), because the mode 0640 is checked in the backing
	// directory below.
	const Bytes created = pt.process(FUSE_CREATE, FUSE_ROOT_ID,
					 {recordPart(fuse_create_in{O_RDWR | O_CREAT, S_IFREG | 0640, 0, 0}), namePart("new")});
	const uint64_t node = recordOf<fuse_entry_out>(created).nodeid;
	const uint64_t fh = recordOf<fuse_open_out>(created, sizeof(fuse_entry_out)).fh;
	const std::string data = "written through the mirror";
	fuse_write_in in{};
	in.fh = fh;
	in.offset = 0;
	in.size = static_cast<uint32_t>(data.size());
	const auto written = recordOf<fuse_write_out>(
		pt.process(FUSE_WRITE, node, {recordPart(in), bytesPart(data.data(), data.size())}));
	EXPECT_EQ(written.size, data.size());
	EXPECT_EQ(pt.read(node, fh, 0, 4096), data);
	// "written " fills bytes 0 to 7, so 7 bytes from offset 8 are "through".
	EXPECT_EQ(pt.read(node, fh, 8, 7), "through");
	pt.release(node, fh);
	EXPECT_EQ(backing.contents("new"), data);
	EXPECT_EQ(fs::status(backing.path() / "new").permissions() & fs::perms::all,
		  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

	// rename into a new directory
	const uint64_t sub = recordOf<fuse_entry_out>(pt.process(FUSE_MKDIR, FUSE_ROOT_ID,
								 {recordPart(fuse_mkdir_in{0755, 0}), namePart("sub")}))
				     .nodeid;
	EXPECT_TRUE(fs::is_directory(backing.path() / "sub"));
	EXPECT_EQ(pt.errorOf(FUSE_MKDIR, FUSE_ROOT_ID, {recordPart(fuse_mkdir_in{0755, 0}), namePart("sub")}), EEXIST);
	EXPECT_EQ(pt.errorOf(FUSE_RENAME, FUSE_ROOT_ID,
			     {recordPart(fuse_rename_in{sub, 0, 0}), namePart("new"), namePart("moved")}),
		  0);
	EXPECT_FALSE(fs::exists(backing.path() / "new"));
	EXPECT_EQ(backing.contents("sub/moved"), data);
	EXPECT_EQ(pt.list(sub), (std::set<std::string>{".", "..", "moved"}));
	EXPECT_EQ(pt.errorOf(FUSE_LOOKUP, FUSE_ROOT_ID, {namePart("new")}), ENOENT);

	// remove both
	EXPECT_EQ(pt.errorOf(FUSE_RMDIR, FUSE_ROOT_ID, {namePart("sub")}), ENOTEMPTY);
	// The directory was just refused as not empty; its one file has to go before RMDIR can
	// succeed.
	EXPECT_EQ(pt.errorOf(FUSE_UNLINK, sub, {namePart("moved")}), 0);
	EXPECT_EQ(pt.errorOf(FUSE_RMDIR, FUSE_ROOT_ID, {namePart("sub")}), 0);
	EXPECT_FALSE(fs::exists(backing.path() / "sub"));
	EXPECT_EQ(pt.list(FUSE_ROOT_ID), (std::set<std::string>{".", "..", "existing"}));
	pt.expectCleanEnd();
}

// Listings and reads longer than one reply, and a size change from the peer.
TEST_P(Passthrough, LongListingsLargeReadsAndTruncationMatchTheBackingDirectory)
{
	std::set<std::string> expected{".", "..", "big"};
	// Each of these records takes 56 bytes, so a page of 4096 holds at most 73 and the listing
	// needs at least five pages.
	for (int i = 0; i < 300; i++) {
		const std::string name = "entry-with-a-longish-name-" + std::to_string(i);
		std::ofstream(backing.path() / name) << i;
		expected.insert(name);
	}
	std::string big(300 * 1024, '\0');
	// The i / 4096 term shifts the pattern per block, so misplaced data shows: byte 0 is 'a',
	// while byte 65536 is 'y'.
	for (size_t i = 0; i < big.size(); i++)
		big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
	std::ofstream(backing.path() / "big", std::ios::binary) << big;

	Example pt(GetParam(), {"-o", "source=" + backing.path().string()});
	EXPECT_EQ(pt.list(FUSE_ROOT_ID), expected);

	const uint64_t node = pt.lookup(FUSE_ROOT_ID, "big").nodeid;
	const uint64_t fh = pt.open(node, O_RDWR);
	std::string seen;
	// Offsets advance by a full 64 KiB whatever came back, so a short chunk in the middle leaves a
	// gap and fails the comparison. 300 KiB gives four full chunks, one of 44 KiB, then an empty
	// one.
	for (uint64_t at = 0;; at += 64 * 1024) {
		const std::string chunk = pt.read(node, fh, at, 64 * 1024);
		if (chunk.empty())
			break;
		seen += chunk;
	}
	// Compared as a bool so that a mismatch does not print both 300 KiB strings.
	EXPECT_TRUE(seen == big) << "read " << seen.size() << " of " << big.size() << " bytes";
	EXPECT_EQ(pt.read(node, fh, big.size() - 10, 4096), big.substr(big.size() - 10));

	fuse_setattr_in in{};
	// Only the fields named in this mask apply; the zeros left in mode, owner and times are
	// ignored.
	in.valid = FATTR_SIZE;
	in.size = 1000;
	const auto attr = recordOf<fuse_attr_out>(pt.process(FUSE_SETATTR, node, {recordPart(in)}));
	EXPECT_EQ(attr.attr.size, 1000u);
	EXPECT_EQ(fs::file_size(backing.path() / "big"), 1000u);
	// The handle opened before the truncation must see the new end: 4096 bytes asked for, 1000
	// returned.
	EXPECT_EQ(pt.read(node, fh, 0, 4096), big.substr(0, 1000));
	pt.release(node, fh);
	pt.expectCleanEnd();
}

// A listing hands out ids the peer goes on to use: each entry's must be a
// node the file system knows, or the unknown marker; an id it never gave is
// refused, never followed.
// A listed entry shows the inode number a lookup of its name reports, or none;
// never a node id of its own. Node ids nobody was given are refused.
TEST_P(Passthrough, ListedInodeNumbersAreThoseOfLookupsAndUnknownIdsAreRefused)
{
	std::ofstream(backing.path() / "file") << "contents";
	fs::create_directory(backing.path() / "dir");

	Example pt(GetParam(), {"-o", "source=" + backing.path().string()});
	// Decoded by hand because list() drops the inode numbers. Four short names take 32 bytes each,
	// so one page holds them all.
	const uint64_t fh = recordOf<fuse_open_out>(pt.process(FUSE_OPENDIR, FUSE_ROOT_ID, {recordPart(fuse_open_in{})})).fh;
	fuse_read_in in{};
	in.fh = fh;
	in.size = 4096;
	const Bytes body = pt.process(FUSE_READDIR, FUSE_ROOT_ID, {recordPart(in)});
	int entries = 0;
	for (size_t at = 0; at + sizeof(fuse_dirent) <= body.size();) {
		const auto d = recordOf<fuse_dirent>(body, at);
		const std::string name(reinterpret_cast<const char *>(body.data()) + at + sizeof(d), d.namelen);
		// Advanced before the continue below; otherwise "." would be decoded forever.
		at += FUSE_DIRENT_SIZE(d.namelen);
		if (name == "." || name == "..")
			continue;
		entries++;
		const fuse_entry_out e = pt.lookup(FUSE_ROOT_ID, name);
		if (d.ino != 0xffffffffu) {
			EXPECT_EQ(d.ino, e.attr.ino) << name;
		}
		/* the low-level mirror reports the backing inode numbers */
		if (std::string(GetParam()) == PASSTHROUGH_LL_PATH) {
			struct stat st {};
			ASSERT_EQ(::lstat((backing.path() / name).c_str(), &st), 0);
			// No exception for the unknown marker here: this mirror has to give the real number.
			EXPECT_EQ(d.ino, st.st_ino) << name;
		}
	}
	// Without this count an empty listing would pass, having compared nothing.
	EXPECT_EQ(entries, 2);
	fuse_release_in release{};
	release.fh = fh;
	pt.process(FUSE_RELEASEDIR, FUSE_ROOT_ID, {recordPart(release)});

	struct stat backingFile {};
	ASSERT_EQ(::stat((backing.path() / "file").c_str(), &backingFile), 0);
	// The real inode number is among them because a listing may show it to the peer, yet it must
	// not work as a node id.
	for (const uint64_t made_up : {uint64_t{backingFile.st_ino}, uint64_t{0x7f00deadbeef}, uint64_t{1} << 40})
		EXPECT_NE(pt.errorOf(FUSE_GETATTR, made_up, {recordPart(fuse_getattr_in{})}), 0) << made_up;
	pt.expectCleanEnd();
}

TEST_P(Passthrough, ExtendedAttributesReachTheBackingFile)
{
	std::ofstream(backing.path() / "file") << "x";
	const std::string file = (backing.path() / "file").string();
	if (setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0)
		GTEST_SKIP() << "the backing file system keeps no user attributes";
	// The probe must be gone before FUSE_LISTXATTR below, which expects "user.color" alone.
	removexattr(file.c_str(), "user.probe");

	Example pt(GetParam(), {"-o", "source=" + backing.path().string()});
	const uint64_t node = pt.lookup(FUSE_ROOT_ID, "file").nodeid;
	// The explicit length keeps the NUL in the middle: 4 + 1 + 5 = 10 bytes. Code that treated the
	// value as a C string would store just "blue".
	const std::string value("blue\0green", 10);
	EXPECT_EQ(pt.errorOf(FUSE_SETXATTR, node,
			     {recordPart(fuse_setxattr_in{static_cast<uint32_t>(value.size()), XATTR_CREATE, 0, 0}),
			      namePart("user.color"), bytesPart(value.data(), value.size())}),
		  0);
	char seen[64];
	ASSERT_EQ(getxattr(file.c_str(), "user.color", seen, sizeof(seen)), static_cast<ssize_t>(value.size()));
	EXPECT_EQ(std::string(seen, value.size()), value);
	// A size of 0 asks how long the value is, so the reply is a fuse_getxattr_out and not the
	// value itself.
	EXPECT_EQ(recordOf<fuse_getxattr_out>(pt.process(FUSE_GETXATTR, node,
							 {recordPart(fuse_getxattr_in{0, 0, 0, 0}), namePart("user.color")}))
			  .size,
		  value.size());
	const Bytes names = pt.process(FUSE_LISTXATTR, node, {recordPart(fuse_getxattr_in{64, 0, 0, 0})});
	// Names come back each with its NUL: 10 characters and the terminator make 11 bytes.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(names.data()), names.size()), std::string("user.color\0", 11));
	EXPECT_EQ(pt.errorOf(FUSE_REMOVEXATTR, node, {namePart("user.color")}), 0);
	EXPECT_EQ(getxattr(file.c_str(), "user.color", seen, sizeof(seen)), -1);
	EXPECT_EQ(pt.errorOf(FUSE_GETXATTR, node, {recordPart(fuse_getxattr_in{64, 0, 0, 0}), namePart("user.color")}),
		  ENODATA);
	pt.expectCleanEnd();
}

TEST_P(Passthrough, RefusesAMissingOrBadSourceDirectory)
{
	struct Case {
		std::vector<std::string> args;
		const char *output;
	};
	const Case cases[] = {
		{{"-f", "/dev/fd/3"}, "no source directory"},
		{{"-f", "-o", "source=" + (backing.path() / "absent").string(), "/dev/fd/3"}, "bad source directory"},
	};
	for (const Case &c : cases) {
		// Started without Example, whose constructor expects an INIT reply; these runs must end
		// before serving anything.
		FsProcess process(GetParam(), c.args, false, {}, false);
		// A program that accepted the arguments would keep serving, so the time limit turns that
		// into a failure instead of a hang.
		const std::optional<int> status = process.wait(30s);
		ASSERT_TRUE(status.has_value()) << c.output;
		EXPECT_EQ(WEXITSTATUS(*status), 1) << c.output;
		EXPECT_NE(process.errors().find(c.output), std::string::npos) << c.output;
	}
}

// Every node the peer knows holds a descriptor in the low-level mirror: a long
// listing and a run of creates go far past a stock soft limit of 1024.
TEST(PassthroughLowLevel, ListingsAndCreatesGoPastAStockDescriptorLimit)
{
	if (access(Example::kPrlimit, X_OK) != 0)
		GTEST_SKIP() << "no prlimit";
	rlimit limit{};
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
	// The example can go up to the hard limit this test runs under.
	const rlim_t hard = limit.rlim_max;
	// Leaves 6000 descriptors for the creates and the example's own use. A hard limit of 20000
	// gives 14000 entries, 1048576 gives 30000, and 4096 gives 0. The comparison comes first
	// because rlim_t is unsigned and the subtraction would wrap.
	const int entries = static_cast<int>(std::min<rlim_t>(30000, hard > 6000 ? hard - 6000 : 0));
	if (entries < 4000)
		GTEST_SKIP() << "a hard descriptor limit of " << hard << " leaves no room past 1024";
	BackingDir backing;
	for (int i = 0; i < entries; i++)
		ASSERT_TRUE(std::ofstream(backing.path() / ("e" + std::to_string(i))).good());

	Example pt(PASSTHROUGH_LL_PATH, {"-o", "source=" + backing.path().string()}, "1024:" + std::to_string(hard));
	// what `ls -l` asks: every entry's node, kept until the peer forgets it
	for (int i = 0; i < entries; i++)
		ASSERT_EQ(pt.errorOf(FUSE_LOOKUP, FUSE_ROOT_ID, {namePart("e" + std::to_string(i))}), 0) << "entry " << i;
	// Each release returns the handle's descriptor, but no node is forgotten, so these add 2000
	// held nodes to those looked up above.
	for (int i = 0; i < 2000; i++) {
		const auto made = pt.create(FUSE_ROOT_ID, "new" + std::to_string(i), O_WRONLY | O_EXCL);
		ASSERT_EQ(made.error, 0) << "create " << i;
		pt.release(made.node, made.fh);
	}
	pt.expectCleanEnd();
}

// A create that fails once its file is made (here: no descriptor left for the
// node) removes that file, so a retry creates it instead of finding it there.
TEST(PassthroughLowLevel, AFailedCreateLeavesNothingBehind)
{
	if (access(Example::kPrlimit, X_OK) != 0)
		GTEST_SKIP() << "no prlimit";
	BackingDir backing;
	// Soft and hard limits are equal, so the example cannot raise its way out of running short.
	Example pt(PASSTHROUGH_LL_PATH, {"-o", "source=" + backing.path().string()}, "64:64");
	std::vector<Example::Created> open;
	std::vector<std::string> failed;
	// Each create holds two descriptors (node and handle). Until the first
	// failure, then once more with one descriptor freed: whatever was left at
	// the first, one of the two found exactly one descriptor free, enough to
	// make the file but not its node.
	for (int i = 0; i < 200 && failed.size() < 2; i++) {
		const std::string name = "f" + std::to_string(i);
		const auto made = pt.create(FUSE_ROOT_ID, name, O_RDWR | O_EXCL);
		if (made.error == 0) {
			open.push_back(made);
			continue;
		}
		EXPECT_EQ(made.error, EMFILE) << name;
		failed.push_back(name);
		// back() and pop_back() need an element, and a failure before any success would leave
		// none.
		ASSERT_FALSE(open.empty());
		// Frees the handle's descriptor but not the node's. With none free at the first failure,
		// the next create finds exactly one. With one free, the next finds two, succeeds, and the
		// one after finds none.
		pt.release(open.back().node, open.back().fh);
		open.pop_back();
	}
	ASSERT_FALSE(failed.empty()) << "no create failed under 64 descriptors";
	for (const std::string &name : failed)
		EXPECT_FALSE(fs::exists(backing.path() / name)) << name << " was left behind";
	// Makes room for the retries, of which each needs two descriptors at once and keeps one for
	// its node after release.
	for (int i = 0; i < 4 && !open.empty(); i++) {
		pt.release(open.back().node, open.back().fh);
		open.pop_back();
	}
	for (const std::string &name : failed) {
		// O_EXCL turns a leftover file into EEXIST, so success proves that the failed create
		// removed it.
		const auto retried = pt.create(FUSE_ROOT_ID, name, O_RDWR | O_EXCL);
		EXPECT_EQ(retried.error, 0) << name;
		if (retried.error == 0)
			pt.release(retried.node, retried.fh);
	}
	for (const auto &made : open)
		pt.release(made.node, made.fh);
	pt.expectCleanEnd();
}

} // namespace
} // namespace orvelfs3::test
