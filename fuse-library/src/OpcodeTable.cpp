#include "OpcodeTable.h"

#include <array>

#include "Handlers.h"
#include "ZVChannel/fuse_wire.h"

namespace orvelfs3 {

namespace {

// Rows with a name but no handler yet answer ENOSYS like empty rows, while
// the debug output still names them.
struct NamedRow {
	uint32_t opcode;
	OpcodeRow row;
};

constexpr NamedRow kRows[] = {
	{FUSE_LOOKUP, {nullptr, "LOOKUP"}},
	{FUSE_FORGET, {nullptr, "FORGET"}},
	{FUSE_GETATTR, {nullptr, "GETATTR"}},
	{FUSE_SETATTR, {nullptr, "SETATTR"}},
	{FUSE_READLINK, {nullptr, "READLINK"}},
	{FUSE_SYMLINK, {nullptr, "SYMLINK"}},
	{FUSE_MKNOD, {nullptr, "MKNOD"}},
	{FUSE_MKDIR, {nullptr, "MKDIR"}},
	{FUSE_UNLINK, {nullptr, "UNLINK"}},
	{FUSE_RMDIR, {nullptr, "RMDIR"}},
	{FUSE_RENAME, {nullptr, "RENAME"}},
	{FUSE_LINK, {nullptr, "LINK"}},
	{FUSE_OPEN, {nullptr, "OPEN"}},
	{FUSE_READ, {nullptr, "READ"}},
	{FUSE_WRITE, {nullptr, "WRITE"}},
	{FUSE_STATFS, {nullptr, "STATFS"}},
	{FUSE_RELEASE, {nullptr, "RELEASE"}},
	{FUSE_FSYNC, {nullptr, "FSYNC"}},
	{FUSE_SETXATTR, {nullptr, "SETXATTR"}},
	{FUSE_GETXATTR, {nullptr, "GETXATTR"}},
	{FUSE_LISTXATTR, {nullptr, "LISTXATTR"}},
	{FUSE_REMOVEXATTR, {nullptr, "REMOVEXATTR"}},
	{FUSE_FLUSH, {nullptr, "FLUSH"}},
	{FUSE_INIT, {doInit, "INIT"}},
	{FUSE_OPENDIR, {nullptr, "OPENDIR"}},
	{FUSE_READDIR, {nullptr, "READDIR"}},
	{FUSE_RELEASEDIR, {nullptr, "RELEASEDIR"}},
	{FUSE_FSYNCDIR, {nullptr, "FSYNCDIR"}},
	{FUSE_GETLK, {nullptr, "GETLK"}},
	{FUSE_SETLK, {nullptr, "SETLK"}},
	{FUSE_SETLKW, {nullptr, "SETLKW"}},
	{FUSE_ACCESS, {nullptr, "ACCESS"}},
	{FUSE_CREATE, {nullptr, "CREATE"}},
	{FUSE_INTERRUPT, {doInterrupt, "INTERRUPT"}},
	{FUSE_BMAP, {nullptr, "BMAP"}},
	{FUSE_DESTROY, {nullptr, "DESTROY"}},
	{FUSE_IOCTL, {nullptr, "IOCTL"}},
	{FUSE_POLL, {nullptr, "POLL"}},
	{FUSE_NOTIFY_REPLY, {doNotifyReply, "NOTIFY_REPLY"}},
	{FUSE_BATCH_FORGET, {nullptr, "BATCH_FORGET"}},
	{FUSE_FALLOCATE, {nullptr, "FALLOCATE"}},
	{FUSE_READDIRPLUS, {nullptr, "READDIRPLUS"}},
	{FUSE_RENAME2, {nullptr, "RENAME2"}},
	{FUSE_LSEEK, {nullptr, "LSEEK"}},
	{FUSE_COPY_FILE_RANGE, {nullptr, "COPY_FILE_RANGE"}},
	{FUSE_TMPFILE, {nullptr, "TMPFILE"}},
	{FUSE_MONITOR, {nullptr, "MONITOR"}},
	{FUSE_SETVOLNAME, {nullptr, "SETVOLNAME"}},
	{CUSE_INIT, {nullptr, "CUSE_INIT"}},
};

using Table = std::array<OpcodeRow, kMaxOpcode + 1>;

constexpr Table buildTable()
{
	Table table{};
	for (const NamedRow &named : kRows)
		table[named.opcode] = named.row;
	return table;
}

constexpr Table kTable = buildTable();

} // namespace

const OpcodeRow *opcodeRow(uint32_t opcode)
{
	if (opcode > kMaxOpcode || !kTable[opcode].handler)
		return nullptr;
	return &kTable[opcode];
}

const char *opcodeName(uint32_t opcode)
{
	if (opcode > kMaxOpcode || !kTable[opcode].name)
		return "???";
	return kTable[opcode].name;
}

} // namespace orvelfs3
