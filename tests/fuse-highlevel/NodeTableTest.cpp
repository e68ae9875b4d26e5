// The node table on its own: names as bytes, ids, lookup counts,
// remembering, and the linear-hash tables under load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PageSize.h"
#include "highlevel/NodeTable.h"

namespace orvelfs3::test {
namespace {

constexpr uint64_t kRoot = 1;

class NodeTableTest : public testing::Test {
protected:
	void make(int remember)
	{
		table = std::make_unique<NodeTable>(remember, false, pageSize());
		ASSERT_TRUE(table->createRoot());
	}

	void SetUp() override { make(0); }

	// A name handed to the peer once.
	fuse_node *enter(uint64_t parent, const char *name)
	{
		fuse_node *node = table->entryNode(parent, name);
		EXPECT_NE(node, nullptr) << name;
		return node;
	}

	std::unique_ptr<NodeTable> table;
};

// Names are bytes: a directory may hold both spellings, and each must reach
// its own node.
TEST_F(NodeTableTest, ComposedAndDecomposedSpellingsAreTwoEntries)
{
	const char *composed = "caf\xc3\xa9";     // U+00E9
	const char *decomposed = "cafe\xcc\x81";  // e + U+0301
	fuse_node *nfc = enter(kRoot, composed);
	EXPECT_EQ(table->child(kRoot, decomposed), nullptr);
	fuse_node *nfd = enter(kRoot, decomposed);
	EXPECT_NE(nfd, nfc);
	EXPECT_NE(nfd->nodeid, nfc->nodeid);
	EXPECT_EQ(table->child(kRoot, composed), nfc);
	EXPECT_EQ(table->child(kRoot, decomposed), nfd);
	EXPECT_STREQ(nfc->name, composed);
	EXPECT_STREQ(nfd->name, decomposed);
	table->forget(nfc, 1);
	EXPECT_EQ(table->child(kRoot, composed), nullptr);
	EXPECT_EQ(table->child(kRoot, decomposed), nfd);
}

TEST_F(NodeTableTest, NamesThatAreNotUtf8AreStillReachable)
{
	const char *broken[] = {"\xff\xfe", "bad\xc3", "\xed\xa0\x80surrogate"};
	for (const char *name : broken) {
		fuse_node *node = enter(kRoot, name);
		ASSERT_NE(node, nullptr);
		EXPECT_EQ(table->child(kRoot, name), node);
		EXPECT_STREQ(node->name, name);
	}
	// long names live outside the node and are found all the same
	const std::string longName(300, 'n');
	fuse_node *node = enter(kRoot, longName.c_str());
	EXPECT_EQ(table->child(kRoot, longName), node);
	EXPECT_EQ(table->child(kRoot, std::string(299, 'n')), nullptr);
}

TEST_F(NodeTableTest, ForgetDeletesTheNodeAndReleasesItsParent)
{
	fuse_node *dir = enter(kRoot, "dir");
	fuse_node *file = enter(dir->nodeid, "file");
	const uint64_t fileId = file->nodeid;
	EXPECT_EQ(dir->refctr, 2); // its lookup and its named child
	table->forget(file, 1);
	EXPECT_EQ(table->byId(fileId), nullptr);
	EXPECT_EQ(table->child(dir->nodeid, "file"), nullptr);
	EXPECT_EQ(dir->refctr, 1);
	// more than was handed out counts as all of it
	fuse_node *again = enter(dir->nodeid, "again");
	const uint64_t againId = again->nodeid;
	table->forget(again, 99);
	EXPECT_EQ(table->byId(againId), nullptr);
	// the root is never forgotten
	table->forget(table->root(), 1);
	EXPECT_NE(table->byId(kRoot), nullptr);
}

TEST_F(NodeTableTest, IdsWrapPastZeroAndAllOnesSkipIdsInUseAndRaiseTheGeneration)
{
	table->setLastId(0xFFFFFFFDu);
	fuse_node *last = enter(kRoot, "a");
	EXPECT_EQ(last->nodeid, 0xFFFFFFFEu);
	EXPECT_EQ(last->generation, 0u);
	fuse_node *two = enter(kRoot, "b");
	// 0xFFFFFFFF and 0 are skipped, 1 is the root
	EXPECT_EQ(two->nodeid, 2u);
	EXPECT_EQ(two->generation, 1u);
	EXPECT_EQ(table->generation(), 1u);
	// 3 is taken next; after another wrap the ids in use are skipped
	enter(kRoot, "c");
	table->setLastId(0xFFFFFFFEu);
	fuse_node *next = enter(kRoot, "d");
	EXPECT_EQ(next->nodeid, 4u);
	EXPECT_EQ(next->generation, 2u);
}

TEST_F(NodeTableTest, TablesGrowUnderLoadAndShrinkBackWhenEmptied)
{
	constexpr int kCount = 100000;
	std::vector<fuse_node *> nodes;
	nodes.reserve(kCount);
	for (int i = 0; i < kCount; i++)
		nodes.push_back(enter(kRoot, ("n" + std::to_string(i)).c_str()));
	EXPECT_GE(table->idTableSize(), 2u * kCount / 2);
	EXPECT_GE(table->nameTableSize(), 2u * kCount / 2);
	for (int i = 0; i < kCount; i += 997)
		EXPECT_EQ(table->child(kRoot, "n" + std::to_string(i)), nodes[static_cast<size_t>(i)]);
	for (fuse_node *node : nodes)
		table->forget(node, 1);
	EXPECT_EQ(table->nodeCount(), 1u);
	EXPECT_LE(table->idTableSize(), 16384u);
	EXPECT_LE(table->nameTableSize(), 16384u);
	// the shrunk tables keep working, down to their floor and back up
	for (int round = 0; round < 3; round++) {
		std::vector<fuse_node *> more;
		for (int i = 0; i < 20000; i++)
			more.push_back(enter(kRoot, ("m" + std::to_string(i)).c_str()));
		EXPECT_EQ(table->child(kRoot, "m19999"), more.back());
		for (fuse_node *node : more)
			table->forget(node, 1);
	}
	EXPECT_GE(table->idTableSize(), 8192u);
	EXPECT_EQ(table->nodeCount(), 1u);
}

TEST_F(NodeTableTest, RenameMovesTheNameAndReplacesTheTarget)
{
	fuse_node *a = enter(kRoot, "a");
	fuse_node *dir = enter(kRoot, "dir");
	fuse_node *target = enter(dir->nodeid, "t");
	const uint64_t targetId = target->nodeid;
	EXPECT_EQ(table->rename(kRoot, "a", dir->nodeid, "t", false), 0);
	EXPECT_EQ(table->child(dir->nodeid, "t"), a);
	EXPECT_EQ(table->child(kRoot, "a"), nullptr);
	// the replaced node lost its name but the peer still holds it
	fuse_node *old = table->byId(targetId);
	ASSERT_NE(old, nullptr);
	EXPECT_EQ(old->name, nullptr);
	EXPECT_EQ(old->parent, nullptr);
	// hiding onto a taken name is refused
	enter(kRoot, "h");
	EXPECT_EQ(table->rename(dir->nodeid, "t", kRoot, "h", true), -EBUSY);
	EXPECT_EQ(table->rename(dir->nodeid, "t", kRoot, "hidden", true), 0);
	EXPECT_TRUE(a->hidden);
	// exchange swaps two names
	fuse_node *x = enter(kRoot, "x");
	fuse_node *y = enter(dir->nodeid, "y");
	EXPECT_EQ(table->exchange(kRoot, "x", dir->nodeid, "y"), 0);
	EXPECT_EQ(table->child(kRoot, "x"), y);
	EXPECT_EQ(table->child(dir->nodeid, "y"), x);
}

// A hard link is one file: every name of it leads to one node, and the node
// keeps a name the file system knows for as long as the file has one.
TEST_F(NodeTableTest, LinkedNamesLeadToOneNodeThatOutlivesItsFirstName)
{
	fuse_node *dir = enter(kRoot, "dir");
	fuse_node *a = enter(kRoot, "a");
	const uint64_t aId = a->nodeid;
	ASSERT_TRUE(table->addLink(a, dir->nodeid, "b"));
	EXPECT_EQ(table->child(dir->nodeid, "b"), a);
	EXPECT_EQ(table->entryNode(dir->nodeid, "b"), a);
	EXPECT_EQ(a->nlookup, 2u);
	EXPECT_EQ(dir->refctr, 2); // its lookup and the link in it
	// a file with another name is not hidden when one goes
	a->open_count = 1;
	EXPECT_FALSE(table->isOpen(kRoot, "a"));
	EXPECT_FALSE(table->isOpen(dir->nodeid, "b"));
	a->open_count = 0;

	// the first name goes: the node is named by the link from then on
	table->removeEntry(kRoot, "a");
	EXPECT_EQ(table->byId(aId), a);
	EXPECT_EQ(a->parent, dir);
	EXPECT_STREQ(a->name, "b");
	EXPECT_EQ(table->child(kRoot, "a"), nullptr);
	EXPECT_EQ(table->linkCount(), 0u);

	// a link renamed stays a link; a rename onto a link removes only it
	ASSERT_TRUE(table->addLink(a, kRoot, "c"));
	EXPECT_EQ(table->rename(kRoot, "c", kRoot, "d", false), 0);
	EXPECT_EQ(table->child(kRoot, "c"), nullptr);
	EXPECT_EQ(table->child(kRoot, "d"), a);
	EXPECT_STREQ(a->name, "b");
	fuse_node *e = enter(kRoot, "e");
	EXPECT_EQ(table->rename(kRoot, "e", kRoot, "d", false), 0);
	EXPECT_EQ(table->child(kRoot, "d"), e);
	EXPECT_EQ(table->byId(aId), a);
	EXPECT_EQ(table->linkCount(), 0u);
	// an exchange with a link swaps the names, each keeping its kind
	ASSERT_TRUE(table->addLink(a, kRoot, "f"));
	EXPECT_EQ(table->exchange(kRoot, "f", kRoot, "d"), 0);
	EXPECT_EQ(table->child(kRoot, "d"), a);
	EXPECT_EQ(table->child(kRoot, "f"), e);
	EXPECT_STREQ(e->name, "f");
	EXPECT_STREQ(a->name, "b");

	// the node's last lookup goes: its links go with it and free their directories
	table->forget(a, a->nlookup);
	EXPECT_EQ(table->byId(aId), nullptr);
	EXPECT_EQ(table->child(kRoot, "d"), nullptr);
	EXPECT_EQ(table->linkCount(), 0u);
	EXPECT_EQ(dir->refctr, 1);
	EXPECT_EQ(table->root()->refctr, 3); // its own, dir and e
}

TEST_F(NodeTableTest, RememberedNodesStayUntilTheirTimeIsUp)
{
	make(30);
	fuse_node *node = enter(kRoot, "kept");
	const uint64_t id = node->nodeid;
	const uint32_t generation = node->generation;
	EXPECT_EQ(node->nlookup, 2u); // the peer's and the table's own
	table->forget(node, 1);
	ASSERT_NE(table->byId(id), nullptr);
	EXPECT_EQ(table->forgetFirst(), node);
	timespec soon = nodeClock();
	EXPECT_EQ(table->cleanCache(soon), 60);
	EXPECT_NE(table->byId(id), nullptr);
	// a new lookup before the time is up keeps id and generation
	fuse_node *again = enter(kRoot, "kept");
	EXPECT_EQ(again->nodeid, id);
	EXPECT_EQ(again->generation, generation);
	EXPECT_EQ(table->forgetFirst(), nullptr);
	table->forget(again, 1);
	timespec later = nodeClock();
	later.tv_sec += 31;
	table->cleanCache(later);
	EXPECT_EQ(table->byId(id), nullptr);
	EXPECT_EQ(table->child(kRoot, "kept"), nullptr);
}

// A request still holding the node's path keeps it through clean-up passes:
// it is dropped by the first pass after the request let go.
TEST_F(NodeTableTest, CleanUpLeavesATreeLockedNodeForALaterPass)
{
	make(30);
	fuse_node *node = enter(kRoot, "busy");
	const uint64_t id = node->nodeid;
	node->treelock = 1;
	table->forget(node, 1);
	timespec later = nodeClock();
	later.tv_sec += 31;
	for (int pass = 0; pass < 2; pass++) {
		table->cleanCache(later);
		ASSERT_EQ(table->byId(id), node);
		EXPECT_EQ(table->child(kRoot, "busy"), node);
	}
	node->treelock = 0;
	table->cleanCache(later);
	EXPECT_EQ(table->byId(id), nullptr);
	EXPECT_EQ(table->child(kRoot, "busy"), nullptr);
	EXPECT_EQ(table->root()->refctr, 1);
}

TEST_F(NodeTableTest, CleanCacheDelayFollowsTheRememberTime)
{
	const std::pair<int, int> cases[] = {{30, 60}, {599, 60}, {1000, 100}, {36009, 3600}, {40000, 3600}};
	for (const auto &[remember, delay] : cases) {
		make(remember);
		EXPECT_EQ(table->cleanCache(nodeClock()), delay) << remember;
	}
}

TEST_F(NodeTableTest, NeverForgetKeepsNodesUntilTheirNameGoes)
{
	make(-1);
	fuse_node *node = enter(kRoot, "stay");
	const uint64_t id = node->nodeid;
	table->forget(node, 1);
	ASSERT_EQ(table->byId(id), node);
	EXPECT_EQ(node->nlookup, 1u);
	table->removeEntry(kRoot, "stay");
	EXPECT_EQ(node->name, nullptr);
	table->forget(node, 1);
	EXPECT_EQ(table->byId(id), nullptr);
}

} // namespace
} // namespace orvelfs3::test
