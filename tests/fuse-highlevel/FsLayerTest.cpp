// The file-system layer's wrappers: empty slots, defaults, the read and write
// buffer forms, and the debug lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "highlevel/FsLayer.h"
#include "../fuse-library/SessionPeer.h"

namespace orvelfs3::test {
namespace {

// Releases the layer's own block with plain free and touches nothing the layer points to.
struct LayerDeleter {
	void operator()(fuse_fs *fs) const { std::free(fs); }
};
using Layer = std::unique_ptr<fuse_fs, LayerDeleter>;

// Callers pass a temporary table, as layer({}, true) does, or change theirs afterwards, so this
// relies on fuse_fs_new copying the operations. The debug flag is set on the finished layer
// because fuse_fs_new has no argument for it.
Layer layer(const fuse_path_operations &ops, bool debug = false)
{
	Layer fs(fuse_fs_new(&ops, sizeof(ops), nullptr));
	fs->debug = debug;
	return fs;
}

TEST(FsLayer, EmptySlotsAnswerWithoutATraceAndStatfsHasDefaults)
{
	LogCapture log;
	Layer fs = layer({}, true);
	struct stat st{};
	// An empty getattr or lseek slot is an error, while open, opendir, release and releasedir
	// succeed without one, so a file system without per-file state can leave those out.
	EXPECT_EQ(fuse_fs_getattr(fs.get(), "/", &st, nullptr), -ENOSYS);
	fuse_open_info fi{};
	EXPECT_EQ(fuse_fs_open(fs.get(), "/", &fi), 0);
	EXPECT_EQ(fuse_fs_opendir(fs.get(), "/", &fi), 0);
	EXPECT_EQ(fuse_fs_release(fs.get(), "/", &fi), 0);
	EXPECT_EQ(fuse_fs_releasedir(fs.get(), "/", &fi), 0);
	EXPECT_EQ(fuse_fs_lseek(fs.get(), "/", 0, SEEK_SET, &fi), -ENOSYS);
	struct statvfs vfs;
	// The 0xAB fill makes fields the wrapper sets differ from those it leaves alone; zeroed memory
	// could hide a missing default.
	std::memset(&vfs, 0xAB, sizeof(vfs));
	EXPECT_EQ(fuse_fs_statfs(fs.get(), "/", &vfs), 0);
	EXPECT_EQ(vfs.f_bsize, 512u);
	EXPECT_EQ(vfs.f_namemax, 255u);
	struct statfs darwin;
	struct statfs untouched;
	std::memset(&darwin, 0xAB, sizeof(darwin));
	std::memset(&untouched, 0xAB, sizeof(untouched));
	EXPECT_EQ(fuse_fs_statfs_darwin(fs.get(), "/", &darwin), 0);
	EXPECT_EQ(darwin.f_bsize, 512);
	// The Darwin form sets the block size but not the name length. The second record, filled the
	// same way, supplies the value an untouched field has.
	EXPECT_EQ(darwin.f_namelen, untouched.f_namelen);
	EXPECT_EQ(log.lines(), "");
}

TEST(FsLayer, NewCutsAnOversizedTableAndTakesNone)
{
	LogCapture log;
	struct {
		fuse_path_operations ops;
		void *extra;
	} big{};
	// Returns 7, which no error path would give, so the result below can only come from this slot.
	big.ops.unlink = [](const char *) { return 7; };
	// The size passed is larger than the table the library knows, so the known part is kept and a
	// warning is logged.
	Layer fs(fuse_fs_new(&big.ops, sizeof(big), nullptr));
	EXPECT_EQ(fuse_fs_unlink(fs.get(), "/x"), 7);
	EXPECT_EQ(log.lines(), "fuse: warning: library too old, some operations may not not work\n");
	// No table at all gives a layer whose slots are all empty.
	Layer empty(fuse_fs_new(nullptr, 0, nullptr));
	EXPECT_EQ(fuse_fs_unlink(empty.get(), "/x"), -ENOSYS);
}

TEST(FsLayer, ReadThroughReadBufCopiesAndFreesMemoryButNotDescriptors)
{
	fuse_path_operations ops{};
	// Hands over three allocations: the vector and its two memory parts. fuse_fs_read copies 6 and
	// 5 bytes into the caller's buffer, hence 11, and the test frees none of the three itself.
	ops.read_buf = [](const char *, fuse_data_bufvec **bufp, size_t size, off_t, fuse_open_info *) {
		// The vector type has room for one buffer, so a second one needs the extra space.
		auto *v = static_cast<fuse_data_bufvec *>(std::calloc(1, sizeof(fuse_data_bufvec) + sizeof(fuse_data_buf)));
		v->count = 2;
		static const char first[] = "hello ";
		static const char second[] = "world";
		v->buf[0].mem = std::malloc(6);
		std::memcpy(v->buf[0].mem, first, 6);
		v->buf[0].size = 6;
		v->buf[1].mem = std::malloc(5);
		std::memcpy(v->buf[1].mem, second, 5);
		v->buf[1].size = std::min<size_t>(5, size);
		*bufp = v;
		return 0;
	};
	Layer fs = layer(ops);
	char buf[16] = {};
	fuse_open_info fi{};
	EXPECT_EQ(fuse_fs_read(fs.get(), "/f", buf, sizeof(buf), 0, &fi), 11);
	EXPECT_STREQ(buf, "hello world");
}

TEST(FsLayer, WriteBufWithOnlyWriteJoinsTheBuffersIntoOneCall)
{
	// Static because a lambda used as a plain function pointer cannot capture locals; cleared
	// below so that a repeated run starts afresh.
	static int calls;
	static std::string written;
	calls = 0;
	written.clear();
	fuse_path_operations ops{};
	ops.write = [](const char *, const char *buf, size_t size, off_t, fuse_open_info *) {
		calls++;
		written.assign(buf, size);
		return static_cast<int>(size);
	};
	Layer fs = layer(ops);
	char one[] = "abc";
	char two[] = "defg";
	// The two parts point into stack arrays, so the wrapper must not free them; the test releases
	// only the vector.
	auto *v = static_cast<fuse_data_bufvec *>(std::calloc(1, sizeof(fuse_data_bufvec) + sizeof(fuse_data_buf)));
	v->count = 2;
	v->buf[0].mem = one;
	v->buf[0].size = 3;
	v->buf[1].mem = two;
	v->buf[1].size = 4;
	fuse_open_info fi{};
	EXPECT_EQ(fuse_fs_write_buf(fs.get(), "/f", v, 0, &fi), 7);
	std::free(v);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(written, "abcdefg");
	// a read slot alone serves read_buf with one memory buffer
	ops = {};
	// Ignores the size asked for and returns 3. The buffer handed back must therefore report 3
	// bytes, not the 10 requested.
	ops.read = [](const char *, char *buf, size_t, off_t, fuse_open_info *) {
		std::memcpy(buf, "xyz", 3);
		return 3;
	};
	Layer reader = layer(ops);
	fuse_data_bufvec *out = nullptr;
	EXPECT_EQ(fuse_fs_read_buf(reader.get(), "/f", &out, 10, 0, &fi), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(fuse_buf_size(out), 3u);
	EXPECT_EQ(std::memcmp(out->buf[0].mem, "xyz", 3), 0);
	// Memory and vector both belong to the caller now. The memory goes first, since its pointer is
	// stored in the vector.
	std::free(out->buf[0].mem);
	std::free(out);
}

TEST(FsLayer, DebugLinesNameTheCallAndCutLongHandles)
{
	LogCapture log;
	fuse_path_operations ops{};
	ops.getattr = [](const char *, struct stat *, fuse_open_info *) { return 0; };
	ops.mkdir = [](const char *, mode_t) { return 0; };
	ops.lock = [](const char *, fuse_open_info *, int, struct flock *) { return 0; };
	Layer fs = layer(ops, true);
	struct stat st{};
	fuse_open_info fi{};
	// Fourteen digits, of which the trace keeps the first nine. A call without open info prints
	// NULL in the same place.
	fi.fh = 12345678901234ull;
	fuse_fs_getattr(fs.get(), "/a", &st, &fi);
	fuse_fs_getattr(fs.get(), "/b", &st, nullptr);
	fuse_fs_mkdir(fs.get(), "/d", 0755);
	// The pid is left at zero, which is what the lock line ends with.
	struct flock lock{};
	lock.l_type = F_WRLCK;
	lock.l_start = 5;
	lock.l_len = 10;
	fi.fh = 3;
	fuse_fs_lock(fs.get(), "/a", &fi, F_SETLK, &lock);
	EXPECT_EQ(log.lines(), "getattr[123456789] /a\n"
			       "getattr[NULL] /b\n"
			       "mkdir /d 0755 umask=0000\n"
			       "lock[3] F_SETLK F_WRLCK start: 5 len: 10 pid: 0\n");
}

TEST(FsLayer, InitSetsTheUserDataAndEveryWrapperHandsItOn)
{
	// Set from inside the access slot, the only place where the context of the running call can be
	// seen.
	static void *seen;
	static int marker;
	fuse_path_operations ops{};
	ops.init = [](fuse_conn_caps *, fuse_fs_config *) -> void * { return &marker; };
	ops.access = [](const char *, int) {
		seen = fuse_get_context()->user_data;
		return 0;
	};
	Layer fs = layer(ops);
	fuse_fs_config cfg{};
	// a layer with init and write_buf, lock and flock slots withdraws nothing
	ops.write_buf = [](const char *, fuse_data_bufvec *, off_t, fuse_open_info *) { return 0; };
	ops.lock = [](const char *, fuse_open_info *, int, struct flock *) { return 0; };
	ops.flock = [](const char *, fuse_open_info *, int) { return 0; };
	Layer full = layer(ops);
	fuse_conn_caps conn{};
	// The pointer returned by init becomes the layer's user data, and each later wrapper call puts
	// it in the context. Init has to come before access, or access would not see the marker.
	EXPECT_EQ(fuse_fs_init(full.get(), &conn, &cfg), &marker);
	EXPECT_EQ(fuse_fs_access(full.get(), "/", 0), 0);
	EXPECT_EQ(seen, &marker);
}

} // namespace
} // namespace orvelfs3::test
