// The operation table of a stacked module that passes requests on to the
// layer below. Shared by the modules so each one only lists what it changes.
#pragma once

#include "FsLayer.h"

namespace orvelfs3 {

// A slot stores its plain and Darwin forms in one pointer; a wrapper of the
// Darwin form is cast to the plain slot's type.
template <class Slot, class Fn> Slot slot(Fn fn)
{
	return reinterpret_cast<Slot>(reinterpret_cast<void (*)()>(fn));
}

// Every slot but init and destroy filled with Forward<wrapper>::call, where
// wrapper is the layer call of that slot; the Darwin forms where the layer
// below runs with the Darwin extensions. The module fills init and destroy
// and replaces the slots it handles itself.
template <template <auto> class Forward> fuse_path_operations forwardingOperations(fuse_fs *next)
{
	using Ops = fuse_path_operations;
	fuse_path_operations op{};
	op.setattr = &Forward<&fuse_fs_setattr_darwin>::call;
	op.readlink = &Forward<&fuse_fs_readlink>::call;
	op.mknod = &Forward<&fuse_fs_mknod>::call;
	op.mkdir = &Forward<&fuse_fs_mkdir>::call;
	op.unlink = &Forward<&fuse_fs_unlink>::call;
	op.rmdir = &Forward<&fuse_fs_rmdir>::call;
	op.symlink = &Forward<&fuse_fs_symlink>::call;
	op.rename = &Forward<&fuse_fs_rename>::call;
	op.link = &Forward<&fuse_fs_link>::call;
	op.chmod = &Forward<&fuse_fs_chmod>::call;
	op.chown = &Forward<&fuse_fs_chown>::call;
	op.truncate = &Forward<&fuse_fs_truncate>::call;
	op.open = &Forward<&fuse_fs_open>::call;
	op.flush = &Forward<&fuse_fs_flush>::call;
	op.release = &Forward<&fuse_fs_release>::call;
	op.fsync = &Forward<&fuse_fs_fsync>::call;
	op.listxattr = &Forward<&fuse_fs_listxattr>::call;
	op.removexattr = &Forward<&fuse_fs_removexattr>::call;
	op.opendir = &Forward<&fuse_fs_opendir>::call;
	op.releasedir = &Forward<&fuse_fs_releasedir>::call;
	op.fsyncdir = &Forward<&fuse_fs_fsyncdir>::call;
	op.access = &Forward<&fuse_fs_access>::call;
	op.create = &Forward<&fuse_fs_create>::call;
	op.lock = &Forward<&fuse_fs_lock>::call;
	op.bmap = &Forward<&fuse_fs_bmap>::call;
	op.write_buf = &Forward<&fuse_fs_write_buf>::call;
	op.read_buf = &Forward<&fuse_fs_read_buf>::call;
	op.flock = &Forward<&fuse_fs_flock>::call;
	op.lseek = &Forward<&fuse_fs_lseek>::call;
	op.chflags = &Forward<&fuse_fs_chflags_darwin>::call;
	op.setvolname = &Forward<&fuse_fs_setvolname_darwin>::call;
	op.monitor = &Forward<&fuse_fs_monitor_darwin>::call;
	if (fuse_fs_darwin_extensions_enabled(next)) {
		op.getattr = slot<decltype(Ops::getattr)>(&Forward<&fuse_fs_getattr_darwin>::call);
		op.statfs = slot<decltype(Ops::statfs)>(&Forward<&fuse_fs_statfs_darwin>::call);
		op.setxattr = slot<decltype(Ops::setxattr)>(&Forward<&fuse_fs_setxattr_darwin>::call);
		op.getxattr = slot<decltype(Ops::getxattr)>(&Forward<&fuse_fs_getxattr_darwin>::call);
		op.readdir = slot<decltype(Ops::readdir)>(&Forward<&fuse_fs_readdir_darwin>::call);
		op.utimens = slot<decltype(Ops::utimens)>(&Forward<&fuse_fs_utimens_darwin>::call);
	} else {
		op.getattr = &Forward<&fuse_fs_getattr>::call;
		op.statfs = &Forward<&fuse_fs_statfs>::call;
		op.setxattr = &Forward<&fuse_fs_setxattr>::call;
		op.getxattr = &Forward<&fuse_fs_getxattr>::call;
		op.readdir = &Forward<&fuse_fs_readdir>::call;
		op.utimens = &Forward<&fuse_fs_utimens>::call;
	}
	return op;
}

} // namespace orvelfs3
