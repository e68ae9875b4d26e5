/*
 * Turns a request's opcode into the handler that serves it and the name that debug output prints.
 * The rows are written as a sparse list and spread at compile time into an array indexed by
 * opcode, so a lookup is one range check and one access, with no start-up order or locking to
 * consider. Both lookups read that same constant array but test different columns: dispatch needs
 * a handler, naming needs only a name.
 */
#include "OpcodeTable.h"

#include <array>

#include "Handlers.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {

namespace {

// Rows with a name but no handler answer
// ENOSYS like empty rows, while the debug output still names them.
struct NamedRow {
	uint32_t opcode;
	OpcodeRow row;
};

// The order of rows is free, as each is placed by its opcode; if an opcode were listed twice, the
// later row would win.
constexpr NamedRow kRows[] = {
	{FUSE_LOOKUP, {doLookup, "LOOKUP"}},
	{FUSE_FORGET, {doForget, "FORGET"}},
	{FUSE_GETATTR, {doGetattr, "GETATTR"}},
	{FUSE_SETATTR, {doSetattr, "SETATTR"}},
	{FUSE_READLINK, {doReadlink, "READLINK"}},
	{FUSE_SYMLINK, {doSymlink, "SYMLINK"}},
	{FUSE_MKNOD, {doMknod, "MKNOD"}},
	{FUSE_MKDIR, {doMkdir, "MKDIR"}},
	{FUSE_UNLINK, {doUnlink, "UNLINK"}},
	{FUSE_RMDIR, {doRmdir, "RMDIR"}},
	{FUSE_RENAME, {doRename, "RENAME"}},
	{FUSE_LINK, {doLink, "LINK"}},
	{FUSE_OPEN, {doOpen, "OPEN"}},
	{FUSE_READ, {doRead, "READ"}},
	{FUSE_WRITE, {doWrite, "WRITE"}},
	{FUSE_STATFS, {doStatfs, "STATFS"}},
	{FUSE_RELEASE, {doRelease, "RELEASE"}},
	{FUSE_FSYNC, {doFsync, "FSYNC"}},
	{FUSE_SETXATTR, {doSetxattr, "SETXATTR"}},
	{FUSE_GETXATTR, {doGetxattr, "GETXATTR"}},
	{FUSE_LISTXATTR, {doListxattr, "LISTXATTR"}},
	{FUSE_REMOVEXATTR, {doRemovexattr, "REMOVEXATTR"}},
	{FUSE_FLUSH, {doFlush, "FLUSH"}},
	{FUSE_INIT, {doInit, "INIT"}},
	{FUSE_OPENDIR, {doOpendir, "OPENDIR"}},
	{FUSE_READDIR, {doReaddir, "READDIR"}},
	{FUSE_RELEASEDIR, {doReleasedir, "RELEASEDIR"}},
	{FUSE_FSYNCDIR, {doFsyncdir, "FSYNCDIR"}},
	{FUSE_GETLK, {doGetlk, "GETLK"}},
	{FUSE_SETLK, {doSetlk, "SETLK"}},
	{FUSE_SETLKW, {doSetlkw, "SETLKW"}},
	{FUSE_ACCESS, {doAccess, "ACCESS"}},
	{FUSE_CREATE, {doCreate, "CREATE"}},
	{FUSE_INTERRUPT, {doInterrupt, "INTERRUPT"}},
	{FUSE_BMAP, {doBmap, "BMAP"}},
	{FUSE_DESTROY, {doDestroy, "DESTROY"}},
	{FUSE_IOCTL, {doIoctl, "IOCTL"}},
	{FUSE_POLL, {doPoll, "POLL"}},
	{FUSE_NOTIFY_REPLY, {doNotifyReply, "NOTIFY_REPLY"}},
	{FUSE_BATCH_FORGET, {doBatchForget, "BATCH_FORGET"}},
	{FUSE_FALLOCATE, {doFallocate, "FALLOCATE"}},
	{FUSE_READDIRPLUS, {doReaddirplus, "READDIRPLUS"}},
	{FUSE_RENAME2, {doRename2, "RENAME2"}},
	{FUSE_LSEEK, {doLseek, "LSEEK"}},
	{FUSE_COPY_FILE_RANGE, {doCopyFileRange, "COPY_FILE_RANGE"}},
	{FUSE_TMPFILE, {doTmpfile, "TMPFILE"}},
	{FUSE_MONITOR, {doMonitor, "MONITOR"}},
	{FUSE_SETVOLNAME, {doSetvolname, "SETVOLNAME"}},
	{CUSE_INIT, {doCuseInit, "CUSE_INIT"}},
};

using Table = std::array<OpcodeRow, kMaxOpcode + 1>;

constexpr Table buildTable()
{
	// Opcodes without a row keep a null handler and a null name, which is what both lookups test
	// for.
	Table table{};
	for (const NamedRow &named : kRows)
		table[named.opcode] = named.row;
	return table;
}

// Because this is evaluated by the compiler, a row whose opcode exceeds kMaxOpcode breaks the
// build instead of writing past the array.
constexpr Table kTable = buildTable();

} // namespace

// Null covers both an opcode beyond the table and one without a handler. Otherwise the pointer
// refers to static storage and stays valid for the whole run.
const OpcodeRow *opcodeRow(uint32_t opcode)
{
	if (opcode > kMaxOpcode || !kTable[opcode].handler)
		return nullptr;
	return &kTable[opcode];
}

const char *opcodeName(uint32_t opcode)
{
	// The range test must come first, as the opcode is used as an index right after it. The result
	// is never null, so it can go straight into a %s.
	if (opcode > kMaxOpcode || !kTable[opcode].name)
		return "???";
	return kTable[opcode].name;
}

} // namespace orvelfs3
