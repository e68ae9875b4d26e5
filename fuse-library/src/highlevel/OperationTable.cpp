// The node operations an instance hands its session.
#include "AttributeHandlers.h"
#include "DirectoryHandlers.h"
#include "OpenFileHandlers.h"
#include "RemoveHandlers.h"
#include "StackedOperations.h"

namespace orvelfs3 {
namespace {

// Sets the entries whose handlers are templates over the attribute form. One Form goes to all of
// them, so a table never mixes plain and Darwin attributes.
template <class Form> void fillForms(fuse_node_operations &op)
{
	using Ops = fuse_node_operations;
	op.lookup = libLookup<Form>;
	op.getattr = libGetattr<Form>;
	op.setattr = slot<decltype(Ops::setattr)>(&libSetattr<Form>);
	op.mknod = libMknod<Form>;
	op.mkdir = libMkdir<Form>;
	op.symlink = libSymlink<Form>;
	op.link = libLink<Form>;
	op.statfs = libStatfs<Form>;
	// libCreate is only declared in its header; this links because its source instantiates both
	// forms.
	op.create = libCreate<Form>;
}

} // namespace

fuse_node_operations highLevelOperations(bool darwin)
{
	using Ops = fuse_node_operations;
	// Value-initialised, so an operation that is not assigned below stays null.
	fuse_node_operations op{};
	op.init = libInit;
	op.destroy = libDestroy;
	op.forget = libForget;
	op.forget_multi = libForgetMulti;
	op.readlink = libReadlink;
	op.listxattr = libListxattr;
	op.removexattr = libRemovexattr;
	op.access = libAccess;
	op.bmap = libBmap;
	op.setvolname = libSetvolname;
	op.monitor = libMonitor;
	op.unlink = libUnlink;
	op.rmdir = libRmdir;
	op.rename = libRename;
	// One handler serves both forms here: libOpen looks at f->fs->darwin itself while it runs.
	op.open = libOpen;
	op.read = libRead;
	op.write_buf = libWriteBuf;
	op.flush = libFlush;
	op.release = libRelease;
	op.fsync = libFsync;
	op.opendir = libOpendir;
	op.readdir = libReaddir;
	op.readdirplus = libReaddirplus;
	op.releasedir = libReleasedir;
	op.fsyncdir = libFsyncdir;
	op.getlk = libGetlk;
	op.setlk = libSetlk;
	op.flock = libFlock;
	op.ioctl = libIoctl;
	op.poll = libPoll;
	op.fallocate = libFallocate;
	op.copy_file_range = libCopyFileRange;
	op.lseek = libLseek;
	// The attribute forms and the two extended-attribute handlers are chosen together, once, when
	// the table is built.
	if (darwin) {
		fillForms<DarwinForm>(op);
		op.setxattr = slot<decltype(Ops::setxattr)>(&libSetxattrDarwin);
		op.getxattr = slot<decltype(Ops::getxattr)>(&libGetxattrDarwin);
	} else {
		fillForms<PlainForm>(op);
		op.setxattr = libSetxattr;
		op.getxattr = libGetxattr;
	}
	// Returned by value, so each caller owns an independent table.
	return op;
}

} // namespace orvelfs3
