// Open files, locks, removal, renaming and listings of the high-level test
// file system, driven by the module's channel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "FsChannel.h"

namespace orvelfs3::test {
namespace {

// Run against the plain and the Darwin build of the file system.
class OpenFiles : public testing::TestWithParam<const char *>, protected FsChannel {
protected:
	// gtest sets the parameter before it constructs the fixture, so GetParam() can already pick
	// the module build here.
	OpenFiles() : FsChannel(GetParam()) {}

	void SetUp() override { init(); }

	uint64_t lookup(uint64_t parent, const std::string &name)
	{
		// The qualifier is needed because this method hides the base one of the same name, whose
		// full entry is cut down to the node id.
		return FsChannel::lookup(parent, name).nodeid;
	}

	// Creates and opens name in the root: its node id and handle.
	std::pair<uint64_t, uint64_t> create(const std::string &name)
	{
		// The reply holds two records back to back, the entry and then the open result, so the
		// second is read at an offset of sizeof(fuse_entry_out).
		const Bytes created = process(FUSE_CREATE, FUSE_ROOT_ID,
					      {recordPart(fuse_create_in{O_RDWR | O_CREAT, S_IFREG | 0644, 0, 0}), namePart(name)});
		const auto entry = recordOf<fuse_entry_out>(created);
		const auto open = recordOf<fuse_open_out>(created, sizeof(fuse_entry_out));
		return {entry.nodeid, open.fh};
	}

	void release(uint64_t node, uint64_t fh)
	{
		fuse_release_in in{};
		in.fh = fh;
		process(FUSE_RELEASE, node, {recordPart(in)});
	}

	int rename(const std::string &from, const std::string &to, uint32_t flags)
	{
		// Both names are taken in the root. The result is a positive errno, or 0 on success.
		return errorOf(FUSE_RENAME, FUSE_ROOT_ID,
			       {recordPart(fuse_rename_in{FUSE_ROOT_ID, flags, 0}), namePart(from), namePart(to)});
	}

	// Reads the file system's call log through an extended attribute. Reading also empties the
	// log, so a bare calls() before a step drops what earlier steps left and the next calls()
	// shows that step alone.
	std::string calls()
	{
		const Bytes value = process(FUSE_GETXATTR, FUSE_ROOT_ID,
					    {recordPart(fuse_getxattr_in{8192, 0, 0, 0}), namePart("user.calls")});
		return std::string(reinterpret_cast<const char *>(value.data()), value.size());
	}

	// The range includes both ends. The owner number is also sent as the pid, so a conflict
	// reported by FUSE_GETLK tells who holds the lock. For other opcodes the result is an empty
	// record and means nothing.
	fuse_file_lock lockAt(uint64_t node, uint64_t owner, uint32_t type, uint64_t start, uint64_t end, uint32_t opcode)
	{
		fuse_lk_in in{};
		in.owner = owner;
		in.lk = {start, end, type, static_cast<uint32_t>(owner)};
		const Bytes out = process(opcode, node, {recordPart(in)});
		return opcode == FUSE_GETLK ? recordOf<fuse_lk_out>(out).lk : fuse_file_lock{};
	}
};

TEST_P(OpenFiles, UnlinkOfAnOpenFileHidesItUntilTheLastRelease)
{
	const auto [node, fh] = create("open");
	// A second handle on the same node, so that one release is not yet the last.
	const uint64_t again = recordOf<fuse_open_out>(process(FUSE_OPEN, node, {recordPart(fuse_open_in{O_RDONLY, 0})})).fh;
	calls();
	EXPECT_EQ(errorOf(FUSE_UNLINK, FUSE_ROOT_ID, {namePart("open")}), 0);
	// the hidden name is probed, then the file is renamed to it
	const std::string hidden = calls();
	const std::string prefix = "getattr /.fuse_hidden";
	// This must stop the test on a mismatch, because the substr below throws when the log is
	// shorter than the text it skips.
	ASSERT_EQ(hidden.rfind(prefix, 0), 0u) << hidden;
	// The path is 29 characters: the slash, 12 for ".fuse_hidden" and a 16-character suffix. The
	// suffix is cut from the log rather than predicted.
	const std::string hiddenPath = hidden.substr(std::strlen("getattr "), 1 + 12 + 16);
	// The log writes a rename with the new path first, in parentheses, and the old path after it.
	EXPECT_EQ(hidden, "getattr " + hiddenPath + ";rename(" + hiddenPath + ") /open;");
	// the name is gone, the open file still answers and counts one link fewer
	EXPECT_EQ(errorOf(FUSE_LOOKUP, FUSE_ROOT_ID, {namePart("open")}), ENOENT);
	// The file had one link and still has it under the hidden name, but 1 is reported as 0 because
	// the user's name is gone.
	const auto attr = recordOf<fuse_attr_out>(process(FUSE_GETATTR, node, {recordPart(fuse_getattr_in{})}));
	EXPECT_EQ(attr.attr.nlink, 0u);
	calls();
	release(node, fh);
	// The node now carries the hidden path, so the release is logged under it. The other handle is
	// still open, so no unlink follows yet.
	EXPECT_EQ(calls(), "release " + hiddenPath + ";");
	release(node, again);
	EXPECT_EQ(calls(), "release " + hiddenPath + ";unlink " + hiddenPath + ";");
	// a closed file goes at once
	const auto [closed, closedFh] = create("closed");
	release(closed, closedFh);
	calls();
	EXPECT_EQ(errorOf(FUSE_UNLINK, FUSE_ROOT_ID, {namePart("closed")}), 0);
	EXPECT_EQ(calls(), "unlink /closed;");
}

TEST_P(OpenFiles, RenameOntoAnOpenTargetHidesItUnlessAskedNotToReplace)
{
	const auto [target, fh] = create("target");
	create("source");
	create("other");
	calls();
	EXPECT_EQ(rename("source", "target", RENAME_NOREPLACE), EEXIST);
	// The refusal comes before any call to the file system, even the probe for a hidden name.
	EXPECT_EQ(calls(), "");
	EXPECT_EQ(lookup(FUSE_ROOT_ID, "target"), target);

	calls();
	EXPECT_EQ(rename("source", "target", 0), 0);
	const std::string log = calls();
	const std::string hiddenPath = log.substr(std::strlen("getattr "), 1 + 12 + 16);
	// The open target has to move away before the source takes its name, or the rename would
	// replace a file that is still in use.
	EXPECT_EQ(log, "getattr " + hiddenPath + ";rename(" + hiddenPath + ") /target;rename(/target) /source;");
	EXPECT_NE(lookup(FUSE_ROOT_ID, "target"), target);
	release(target, fh);
	// Searched rather than compared whole, since the lookup just above may have left calls in the
	// log too.
	EXPECT_NE(calls().find("unlink /.fuse_hidden"), std::string::npos);
}

TEST_P(OpenFiles, ExchangeSwapsTheTwoPaths)
{
	const auto [a, fa] = create("a");
	const auto [b, fb] = create("b");
	EXPECT_EQ(rename("a", "b", RENAME_EXCHANGE), 0);
	// Ids stay with the files and only the names swap, so the name "a" now leads to the node
	// created as "b".
	EXPECT_EQ(lookup(FUSE_ROOT_ID, "a"), b);
	EXPECT_EQ(lookup(FUSE_ROOT_ID, "b"), a);
	calls();
	process(FUSE_GETATTR, a, {recordPart(fuse_getattr_in{})});
	EXPECT_EQ(calls(), "getattr /b;");
	// the same name on both sides moves nothing
	EXPECT_EQ(rename("a", "a", 0), 0);
	EXPECT_EQ(calls(), "");
	release(a, fa);
	release(b, fb);
}

TEST_P(OpenFiles, LockRangesMergeAndSplitPerOwnerAndGetlkAnswersFromThem)
{
	const auto [node, fh] = create("locked");
	// The two ranges touch without overlapping: 19 is the last byte of one and 20 the first of the
	// other, which is enough to merge them.
	lockAt(node, 1, F_WRLCK, 10, 19, FUSE_SETLK);
	lockAt(node, 1, F_WRLCK, 20, 29, FUSE_SETLK);
	calls();
	// another owner sees the merged 10..29 without asking the file system
	fuse_file_lock seen = lockAt(node, 2, F_RDLCK, 25, 25, FUSE_GETLK);
	EXPECT_EQ(seen.type, static_cast<uint32_t>(F_WRLCK));
	EXPECT_EQ(seen.start, 10u);
	EXPECT_EQ(seen.end, 29u);
	EXPECT_EQ(seen.pid, 1u);
	EXPECT_EQ(calls(), "");
	// an unlock in the middle splits it
	lockAt(node, 1, F_UNLCK, 15, 24, FUSE_SETLK);
	// The unlock leaves 10..14 and 25..29, so nothing known conflicts with 15..24 and the question
	// goes on to the file system. The log thus has two lock calls, one for the unlock and one for
	// this query.
	seen = lockAt(node, 2, F_RDLCK, 15, 24, FUSE_GETLK);
	EXPECT_EQ(seen.type, static_cast<uint32_t>(F_UNLCK));
	EXPECT_EQ(calls(), "lock /locked;lock /locked;");
	// Both remaining pieces conflict with 0..100, and the lower one is reported.
	seen = lockAt(node, 2, F_WRLCK, 0, 100, FUSE_GETLK);
	EXPECT_EQ(seen.start, 10u);
	EXPECT_EQ(seen.end, 14u);
	// the owner's own locks never conflict
	EXPECT_EQ(lockAt(node, 1, F_WRLCK, 0, 100, FUSE_GETLK).type, static_cast<uint32_t>(F_UNLCK));
	// a flush drops every lock of its owner
	fuse_flush_in flush{};
	flush.fh = fh;
	flush.lock_owner = 1;
	EXPECT_EQ(errorOf(FUSE_FLUSH, node, {recordPart(flush)}), 0);
	EXPECT_EQ(lockAt(node, 2, F_WRLCK, 0, 100, FUSE_GETLK).type, static_cast<uint32_t>(F_UNLCK));
	// a range to the end of the file with a start near the largest offset
	lockAt(node, 3, F_WRLCK, INT64_MAX - 1, INT64_MAX, FUSE_SETLK);
	// The query covers just the last possible byte, so it conflicts only if the stored range kept
	// its end at the largest signed 64-bit offset.
	seen = lockAt(node, 4, F_RDLCK, INT64_MAX, INT64_MAX, FUSE_GETLK);
	EXPECT_EQ(seen.type, static_cast<uint32_t>(F_WRLCK));
	EXPECT_EQ(seen.start, static_cast<uint64_t>(INT64_MAX - 1));
	release(node, fh);
}

// Entries of a READDIR answer: name by position.
std::map<uint64_t, std::string> direntsOf(const Bytes &body)
{
	std::map<uint64_t, std::string> entries;
	size_t at = 0;
	// Each entry is a fixed header, then a name without a terminating null, then padding to a
	// multiple of 8. A five-letter name after a 24-byte header takes 29 bytes, so the next entry
	// starts 32 further on.
	while (at + sizeof(fuse_dirent) <= body.size()) {
		fuse_dirent d{};
		std::memcpy(&d, body.data() + at, sizeof(d));
		entries[d.off] = std::string(reinterpret_cast<const char *>(body.data()) + at + sizeof(d), d.namelen);
		at += FUSE_DIRENT_SIZE(d.namelen);
	}
	return entries;
}

TEST_P(OpenFiles, AKeptListingIsReadInPagesFromOneCallOfReaddir)
{
	const uint64_t big = lookup(FUSE_ROOT_ID, "big");
	const uint64_t handle = recordOf<fuse_open_out>(process(FUSE_OPENDIR, big, {recordPart(fuse_open_in{})})).fh;
	calls();
	std::set<std::string> names;
	size_t entries = 0;
	uint64_t offset = 0;
	// An empty page ends the listing. The limit of 100 stops the test if offsets never reach the
	// end; at 32 bytes an entry, 128 fit in a page and 1002 entries need at least 8 pages.
	for (int page = 0; page < 100; page++) {
		fuse_read_in in{};
		in.fh = handle;
		in.offset = offset;
		in.size = 4096;
		const Bytes body = process(FUSE_READDIR, big, {recordPart(in)});
		if (body.empty())
			break;
		EXPECT_LE(body.size(), 4096u);
		for (const auto &[position, name] : direntsOf(body)) {
			// The map yields entries by rising position, so this also checks that no page goes
			// back over an earlier one. The last position becomes the next page's offset.
			EXPECT_GT(position, offset);
			names.insert(name);
			entries++;
			offset = position;
		}
	}
	// e0000 to e0999 plus the two dot entries. Equal counts of entries and distinct names mean
	// that none came twice.
	EXPECT_EQ(entries, 1002u);
	EXPECT_EQ(names.size(), 1002u);
	EXPECT_TRUE(names.count("e0000") && names.count("e0999") && names.count(".") && names.count(".."));
	EXPECT_EQ(calls(), "readdir /big;");

	// a forged handle is refused
	fuse_read_in forged{};
	forged.fh = handle + 1000;
	forged.size = 4096;
	EXPECT_EQ(errorOf(FUSE_READDIR, big, {recordPart(forged)}), EBADF);
	fuse_release_in done{};
	done.fh = handle;
	EXPECT_EQ(errorOf(FUSE_RELEASEDIR, big, {recordPart(done)}), 0);
	// The first release ended the handle, so the same number is now as unknown as the forged one.
	EXPECT_EQ(errorOf(FUSE_RELEASEDIR, big, {recordPart(done)}), EBADF);
}

TEST_P(OpenFiles, ReaddirplusGivesNodesOnlyToTheEntriesItSends)
{
	const uint64_t big = lookup(FUSE_ROOT_ID, "big");
	const uint64_t handle = recordOf<fuse_open_out>(process(FUSE_OPENDIR, big, {recordPart(fuse_open_in{})})).fh;
	fuse_read_in in{};
	in.fh = handle;
	in.size = 4096;
	const Bytes body = process(FUSE_READDIRPLUS, big, {recordPart(in)});
	std::map<std::string, uint64_t> sent;
	size_t at = 0;
	while (at + sizeof(fuse_direntplus) <= body.size()) {
		fuse_direntplus d{};
		std::memcpy(&d, body.data() + at, sizeof(d));
		const std::string name(reinterpret_cast<const char *>(body.data()) + at + sizeof(d), d.dirent.namelen);
		sent[name] = d.entry_out.nodeid;
		at += FUSE_DIRENTPLUS_SIZE(d.dirent.namelen);
	}
	// More than three means real files came besides the dots, and fewer than 1002 means some were
	// left out. The bound also keeps the size() - 2 below from wrapping.
	ASSERT_GT(sent.size(), 3u);
	ASSERT_LT(sent.size(), 1002u);
	// A node id of 0 tells the peer that the entry carries no node, so it has no lookup to forget
	// later.
	EXPECT_EQ(sent["."], 0u);
	EXPECT_EQ(sent[".."], 0u);
	// each sent entry holds a node the next lookup finds; the first entry not
	// sent was never registered, so its lookup makes a newer node
	uint64_t newest = 0;
	for (const auto &[name, node] : sent) {
		if (name == "." || name == "..")
			continue;
		EXPECT_NE(node, 0u) << name;
		EXPECT_EQ(lookup(big, name), node) << name;
		newest = std::max(newest, node);
	}
	char next[16];
	// The two dot entries are not counted in the file numbers. With 25 entries sent, the files are
	// e0000 to e0022 and the next name is e0023.
	std::snprintf(next, sizeof(next), "e%04zu", sent.size() - 2);
	EXPECT_EQ(sent.count(next), 0u);
	EXPECT_EQ(lookup(big, next), newest + 1);
}

TEST_P(OpenFiles, ReadsReturnTheFilesBytes)
{
	const auto [node, fh] = create("data");
	fuse_read_in in{};
	in.fh = fh;
	in.size = 10;
	const Bytes got = process(FUSE_READ, node, {recordPart(in)});
	// The ten bytes asked for are the five-character path "/data" twice over.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.data()), got.size()), "/data/data");
	release(node, fh);
}

INSTANTIATE_TEST_SUITE_P(Forms, OpenFiles, testing::Values(HLFS_PATH, HLFS_DARWIN_PATH),
			 [](const testing::TestParamInfo<const char *> &info) {
				 // The index follows the order of the values above, so the two must change
				 // together. A path could not serve as the name, since gtest does not allow
				 // slashes there.
				 return std::string(info.index == 0 ? "Plain" : "Darwin");
			 });

} // namespace
} // namespace orvelfs3::test
