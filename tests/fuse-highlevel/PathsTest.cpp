// Paths built from the node table and the tree locks that hold them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "PageSize.h"
#include "highlevel/Paths.h"

namespace orvelfs3::test {
namespace {

using namespace std::chrono_literals;

// Tests how paths are built from a node table and how the tree locks on those nodes order
// competing requests. The fixture owns one instance with a new table for each test, and its
// helpers enter nodes or take and release a path in one step. The concurrent tests hold a path on
// the test thread, start the rival request with std::async, wait until it shows up in the
// instance's waiter list, and then release the path. That release has to come before get() on the
// rival, which would otherwise never return.
constexpr uint64_t kRoot = 1;

class PathsTest : public testing::Test {
protected:
	void SetUp() override
	{
		f.nodes = std::make_unique<NodeTable>(0, false, pageSize());
		ASSERT_TRUE(f.nodes->createRoot());
	}

	// Takes f.lock itself, so the tests call it outside their own guarded blocks. A refused entry
	// fails the test without stopping it and yields id 0.
	uint64_t enter(uint64_t parent, const char *name)
	{
		std::lock_guard guard(f.lock);
		fuse_node *node = f.nodes->entryNode(parent, name);
		EXPECT_NE(node, nullptr);
		return node ? node->nodeid : 0;
	}

	std::string pathOf(uint64_t nodeid, const char *name = nullptr)
	{
		HeldPath path;
		EXPECT_EQ(takePath(&f, nodeid, name, false, path), 0);
		std::string text = path.text;
		releasePath(&f, path);
		return text;
	}

	// Waits until count requests are queued for their locks.
	bool waitQueued(size_t count)
	{
		const auto deadline = std::chrono::steady_clock::now() + 30s;
		while (std::chrono::steady_clock::now() < deadline) {
			{
				std::lock_guard guard(f.lock);
				size_t queued = 0;
				// The list is circular with path_waiters as its head, so an empty list points back
				// to the head and counts zero.
				for (ListLink *l = f.path_waiters.next; l != &f.path_waiters; l = l->next)
					queued++;
				if (queued >= count)
					return true;
			}
			// The guard is gone by now, which lets the requests take f.lock and queue themselves.
			std::this_thread::yield();
		}
		return false;
	}

	fuse_instance f;
};

TEST_F(PathsTest, PathsKeepTheBytesTheNodesWereGiven)
{
	EXPECT_EQ(pathOf(kRoot), "/");
	EXPECT_EQ(pathOf(kRoot, "name"), "/name");
	const char *composed = "caf\xc3\xa9";
	const uint64_t dir = enter(kRoot, composed);
	// another spelling is another entry with a path of its own
	const char *decomposed = "cafe\xcc\x81";
	// The composed name is 5 bytes and the decomposed one 6, though both display alike; names are
	// compared as bytes.
	const uint64_t other = enter(kRoot, decomposed);
	EXPECT_NE(other, dir);
	EXPECT_EQ(pathOf(other, "f"), std::string("/") + decomposed + "/f");
	const uint64_t file = enter(dir, "f");
	EXPECT_EQ(pathOf(file), std::string("/") + composed + "/f");
	// the last component is the request's own
	EXPECT_EQ(pathOf(dir, "new"), std::string("/") + composed + "/new");

	// a path of more than 256 bytes comes out whole
	std::string expected;
	uint64_t at = kRoot;
	for (int i = 0; i < 20; i++) {
		// Each part adds 32 bytes with its slash, or 33 from number 10 on, so the whole path has
		// 10 * 32 + 10 * 33 = 650 bytes.
		const std::string part = "component-" + std::to_string(i) + std::string(20, 'x');
		at = enter(at, part.c_str());
		expected += "/" + part;
	}
	EXPECT_GT(expected.size(), 256u);
	EXPECT_EQ(pathOf(at), expected);
}

TEST_F(PathsTest, RemovedOrUnknownNodesAreStale)
{
	const uint64_t dir = enter(kRoot, "dir");
	const uint64_t file = enter(dir, "file");
	{
		std::lock_guard guard(f.lock);
		f.nodes->removeEntry(kRoot, "dir");
	}
	HeldPath path;
	EXPECT_EQ(takePath(&f, file, nullptr, false, path), -ESTALE);
	EXPECT_EQ(takePath(&f, 0x9999, nullptr, false, path), -ESTALE);
	// an open handle does without
	EXPECT_EQ(takePathNullOk(&f, file, path), 0);
	// Nothing was locked, so there is nothing to release.
	EXPECT_FALSE(path.held);
	EXPECT_EQ(path.c_str(), nullptr);
}

TEST_F(PathsTest, AnUnlinkWaitsForARunningReadOfTheFile)
{
	const uint64_t dir = enter(kRoot, "dir");
	const uint64_t file = enter(dir, "file");
	HeldPath reading;
	ASSERT_EQ(takePath(&f, file, nullptr, false, reading), 0);

	auto unlink = std::async(std::launch::async, [&] {
		HeldPath removing;
		const int err = takePath(&f, dir, "file", true, removing);
		// A writing take locks the named child as wnode, which has to be the very node the reader
		// holds.
		const bool wrote = removing.wnode && removing.wnode->nodeid == file;
		releasePath(&f, removing);
		return err == 0 && wrote;
	});
	ASSERT_TRUE(waitQueued(1));
	// while the writer waits, a new reader of the file waits behind it
	auto reader = std::async(std::launch::async, [&] {
		HeldPath again;
		const int err = takePath(&f, file, nullptr, false, again);
		releasePath(&f, again);
		return err;
	});
	ASSERT_TRUE(waitQueued(2));
	// Both are queued, so a look without waiting is enough to show that the unlink has not
	// finished.
	EXPECT_EQ(unlink.wait_for(0s), std::future_status::timeout);
	releasePath(&f, reading);
	EXPECT_TRUE(unlink.get());
	EXPECT_EQ(reader.get(), 0);
	std::lock_guard guard(f.lock);
	EXPECT_EQ(f.nodes->byId(file)->treelock, 0);
	EXPECT_EQ(f.nodes->byId(dir)->treelock, 0);
}

TEST_F(PathsTest, RenameWaitsForAnOperationBelowTheDirectory)
{
	const uint64_t dir = enter(kRoot, "dir");
	const uint64_t file = enter(dir, "file");
	HeldPath running;
	// The running path goes through dir, and that is what keeps the rename of dir waiting.
	ASSERT_EQ(takePath(&f, file, nullptr, false, running), 0);
	auto rename = std::async(std::launch::async, [&] {
		HeldPath from;
		HeldPath to;
		const int err = takePaths(&f, kRoot, "dir", true, kRoot, "moved", true, from, to);
		const std::string paths = from.text + " " + to.text;
		releasePaths(&f, from, to);
		return err == 0 ? paths : std::to_string(err);
	});
	ASSERT_TRUE(waitQueued(1));
	releasePath(&f, running);
	EXPECT_EQ(rename.get(), "/dir /moved");
}

TEST_F(PathsTest, OverlappingRenamesAnswerAtOnce)
{
	const uint64_t a = enter(kRoot, "a");
	const uint64_t b = enter(a, "b");
	enter(b, "c");
	struct Case {
		uint64_t from;
		const char *fromName;
		uint64_t to;
		const char *toName;
		int expected;
	};
	const Case cases[] = {
		{kRoot, "a", kRoot, "a", kSameName},   // onto itself
		{kRoot, "a", a, "b", -EINVAL},         // into its own subtree
		{kRoot, "a", b, "deeper", -EINVAL},    // further down
		{a, "b", kRoot, "a", -EINVAL},         // over its own ancestor
		{kRoot, "a", kRoot, "elsewhere", 0},
	};
	for (const Case &c : cases) {
		// Declared before the future, whose destructor waits for the task, so the task cannot
		// write to paths that are gone.
		HeldPath from;
		HeldPath to;
		auto taken = std::async(std::launch::async,
					[&] { return takePaths(&f, c.from, c.fromName, true, c.to, c.toName, true, from, to); });
		ASSERT_EQ(taken.wait_for(30s), std::future_status::ready) << c.fromName << " -> " << c.toName;
		EXPECT_EQ(taken.get(), c.expected) << c.fromName << " -> " << c.toName;
		// Refused pairs are released too, and the zero treelocks at the end show that no refusal
		// left a lock behind.
		releasePaths(&f, from, to);
	}
	std::lock_guard guard(f.lock);
	EXPECT_EQ(f.nodes->byId(a)->treelock, 0);
	EXPECT_EQ(f.nodes->byId(b)->treelock, 0);
}

TEST_F(PathsTest, ANodeThatLosesItsLastReferenceWhileLockedGoesWithItsLock)
{
	// the peer forgot the directory, which stays for its named child
	const uint64_t dir = enter(kRoot, "dir");
	enter(dir, "file");
	{
		std::lock_guard guard(f.lock);
		// Gives back the single reference that enter took.
		f.nodes->forget(f.nodes->byId(dir), 1);
		ASSERT_NE(f.nodes->byId(dir), nullptr);
	}
	// an unlink through the directory it no longer holds removes the child
	HeldPath removing;
	ASSERT_EQ(takePath(&f, dir, "file", true, removing), 0);
	{
		std::lock_guard guard(f.lock);
		f.nodes->removeEntry(dir, "file");
		EXPECT_NE(f.nodes->byId(dir), nullptr); // still locked by the unlink
	}
	releasePath(&f, removing);
	std::lock_guard guard(f.lock);
	EXPECT_EQ(f.nodes->byId(dir), nullptr);
	EXPECT_EQ(f.nodes->nodeCount(), 2u); // the root and the forgotten-about file
}

TEST_F(PathsTest, AFinalForgetWaitsForTheNodesLocks)
{
	const uint64_t file = enter(kRoot, "file");
	HeldPath running;
	ASSERT_EQ(takePath(&f, file, nullptr, false, running), 0);
	// The final forget queues in the same list as the path requests, so waitQueued sees it.
	auto forget = std::async(std::launch::async, [&] { forgetNode(&f, file, 1); });
	ASSERT_TRUE(waitQueued(1));
	{
		std::lock_guard guard(f.lock);
		EXPECT_NE(f.nodes->byId(file), nullptr);
	}
	releasePath(&f, running);
	forget.get();
	std::lock_guard guard(f.lock);
	EXPECT_EQ(f.nodes->byId(file), nullptr);
}

} // namespace
} // namespace orvelfs3::test
