// The built-in stacked modules driven directly through their layers.
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "highlevel/FsLayer.h"
#include "highlevel/ModuleRegistry.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3::test {
namespace {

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
	std::vector<char *> argv{const_cast<char *>("")};
	for (auto &o : opts)
		argv.push_back(o.data());
	fuse_arg_vector args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
	fuse_fs *next[] = {below, nullptr};
	ModuleLayer fs(factory(&args, next));
	fuse_opt_free_args(&args);
	return fs;
}

uid_t currentFsUid()
{
	return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

gid_t currentFsGid()
{
	return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
}

// The file system below: records the identity its getattr ran under.
struct Seen {
	int calls = 0;
	uid_t uid = 0;
	gid_t gid = 0;
};
Seen seen;

int recordGetattr(const char *, struct stat *, fuse_open_info *)
{
	seen.calls++;
	seen.uid = currentFsUid();
	seen.gid = currentFsGid();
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
	}

	int getattrAs(uid_t uid, gid_t gid)
	{
		callContext().uid = uid;
		callContext().gid = gid;
		struct stat st{};
		return fuse_fs_getattr(top_.get(), "/f", &st, nullptr);
	}

	Layer below_;
	ModuleLayer top_;
};

TEST_F(Threadid, ARequestRunsUnderItsSendersIdentityAndTheThreadGetsItsOwnBack)
{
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

TEST_F(Threadid, ARootRequestRunsUnchanged)
{
	const uid_t uid = currentFsUid();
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
	for (const Case c : {Case{static_cast<uid_t>(-1), 20}, Case{501, static_cast<gid_t>(-1)}}) {
		SCOPED_TRACE(testing::Message() << c.uid << ":" << c.gid);
		EXPECT_EQ(getattrAs(c.uid, c.gid), -EPERM);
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

} // namespace
} // namespace orvelfs3::test
