// Creating and tearing down instances in the test's own process: options,
// module uses, and what the call context answers outside a request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "highlevel/Instance.h"
#include "Session.h"
#include "highlevel/ModuleRegistry.h"
#include "orvelfs3/fuse_opt.h"
#include "../fuse-library/SessionPeer.h"

namespace orvelfs3::test {
namespace {

struct InstanceDeleter {
	void operator()(fuse_instance *f) const { fuse_destroy(f); }
};
using Instance = std::unique_ptr<fuse_instance, InstanceDeleter>;

// An instance over the test's arguments (after the program name).
Instance create(std::vector<std::string> options, const fuse_path_operations *ops = nullptr,
		size_t size = sizeof(fuse_path_operations))
{
	std::vector<std::string> strings{"testfs"};
	strings.insert(strings.end(), options.begin(), options.end());
	std::vector<char *> argv;
	for (std::string &s : strings)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	fuse_arg_vector args{static_cast<int32_t>(strings.size()), argv.data(), 0};
	fuse_path_operations none{};
	Instance f(fuse_new_31(&args, ops ? ops : &none, size, nullptr));
	fuse_opt_free_args(&args);
	return f;
}

TEST(Instance, OptionsFillTheConfiguration)
{
	Instance plain = create({});
	ASSERT_TRUE(plain);
	EXPECT_EQ(plain->config.entry_timeout, 1.0);
	EXPECT_EQ(plain->config.attr_timeout, 1.0);
	EXPECT_EQ(plain->config.ac_attr_timeout, 1.0);
	EXPECT_EQ(plain->config.interrupt_signal, SIGUSR1);
	EXPECT_EQ(plain->config.remember, 0);

	Instance set = create({"-o", "ac_attr_timeout=2,attr_timeout=3,umask=027,noforget,kernel_cache", "-d"});
	ASSERT_TRUE(set);
	EXPECT_EQ(set->config.ac_attr_timeout, 2.0);
	EXPECT_EQ(set->config.ac_attr_timeout_given, 1);
	EXPECT_EQ(set->config.attr_timeout, 3.0);
	EXPECT_EQ(set->config.mode_override, 1);
	EXPECT_EQ(set->config.umask, 027u);
	EXPECT_EQ(set->config.remember, -1);
	EXPECT_EQ(set->config.kernel_cache, 1);
	EXPECT_EQ(set->config.debug, 1);
	EXPECT_EQ(set->fs->debug, 1);

	Instance remembering = create({"-o", "remember=30"});
	ASSERT_TRUE(remembering);
	EXPECT_EQ(remembering->config.remember, 30);
	// the clean-up thread starts and stops without a loop
	EXPECT_EQ(fuse_start_cleanup_thread(remembering.get()), 0);
	fuse_stop_cleanup_thread(remembering.get());

	LogCapture log;
	EXPECT_FALSE(create({"-o", "attr_timeout=soon"}));
	EXPECT_NE(log.lines().find("fuse: invalid parameter in option `attr_timeout=soon'"), std::string::npos);
}

TEST(Instance, ATableLargerThanTheLibraryKnowsIsCut)
{
	LogCapture log;
	struct {
		fuse_path_operations ops;
		void *newer;
	} big{};
	Instance f = create({}, &big.ops, sizeof(big));
	ASSERT_TRUE(f);
	EXPECT_NE(log.lines().find("fuse: warning: library too old, some operations may not not work\n"),
		  std::string::npos);
}

TEST(Instance, ModulesAreCountedPerInstanceAndBuiltInsOutliveThem)
{
	fuse_module_entry *subdir = fuse_get_module("subdir");
	ASSERT_NE(subdir, nullptr);
	EXPECT_EQ(moduleFactory(subdir), subdirModuleFactory);
	{
		// empty names between colons push nothing
		Instance one = create({"-o", "modules=::subdir::,subdir=a"});
		Instance two = create({"-o", "modules=subdir,subdir=b"});
		ASSERT_TRUE(one);
		ASSERT_TRUE(two);
		EXPECT_EQ(one->modules.size(), 1u);
		EXPECT_EQ(one->lower_layers.size(), 1u);
		EXPECT_EQ(two->modules.size(), 1u);
		EXPECT_EQ(one->modules[0], two->modules[0]);
		one.reset();
		// the other instance's stack still answers
		fuse_call_context *c = fuse_get_context();
		c->instance = two.get();
		EXPECT_EQ(fuse_fs_unlink(two->fs, "/x"), -ENOSYS);
	}
	fuse_put_module(subdir);
	// still the built-in after every instance is gone
	fuse_module_entry *again = fuse_get_module("subdir");
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(moduleFactory(again), subdirModuleFactory);
	fuse_put_module(again);

	LogCapture log;
	EXPECT_FALSE(create({"-o", "modules=subdir"}));
	EXPECT_NE(log.lines().find("fuse-subdir: missing 'subdir' option\n"), std::string::npos);
}

// A file system's destroy may use what its init made: an instance that never
// got INIT (its mount failed) must not run it, with or without modules on top.
int initCalls = 0;
int destroyCalls = 0;

void *countInit(fuse_conn_caps *, fuse_fs_config *)
{
	initCalls++;
	return nullptr;
}

void countDestroy(void *)
{
	destroyCalls++;
}

TEST(Instance, DestroyRunsOnlyAfterInit)
{
	fuse_path_operations ops{};
	ops.init = countInit;
	ops.destroy = countDestroy;
	for (const std::vector<std::string> &options :
	     {std::vector<std::string>{}, std::vector<std::string>{"-o", "modules=subdir:threadid,subdir=a"}}) {
		SCOPED_TRACE(testing::PrintToString(options));
		initCalls = destroyCalls = 0;
		Instance f = create(options, &ops);
		ASSERT_TRUE(f);
		f.reset();
		EXPECT_EQ(initCalls, 0);
		EXPECT_EQ(destroyCalls, 0);

		f = create(options, &ops);
		ASSERT_TRUE(f);
		fuse_fs_init(f->fs, &f->session->conn_record.conn, &f->config);
		f.reset();
		EXPECT_EQ(initCalls, 1);
		EXPECT_EQ(destroyCalls, 1);
	}
}

TEST(Instance, OutsideARequestTheContextHasNoGroupsAndNoInterrupt)
{
	fuse_get_context()->request = nullptr;
	gid_t groups[4];
	EXPECT_EQ(fuse_getgroups(4, groups), -EINVAL);
	EXPECT_EQ(fuse_interrupted(), 0);
}

TEST(Instance, InvalidatingAPathWalksKnownNodes)
{
	Instance f = create({});
	ASSERT_TRUE(f);
	uint64_t dir;
	{
		std::lock_guard guard(f->lock);
		dir = f->nodes->entryNode(1, "dir")->nodeid;
		f->nodes->entryNode(dir, "file");
	}
	// no channel yet: the notification itself fails, but only after the walk
	EXPECT_EQ(fuse_invalidate_path(f.get(), "/dir//missing"), -ENOENT);
	EXPECT_NE(fuse_invalidate_path(f.get(), "//dir/file/"), -ENOENT);
	EXPECT_NE(fuse_invalidate_path(f.get(), "/"), -ENOENT);
}

} // namespace
} // namespace orvelfs3::test
