// Request handlers by opcode; each is registered in the opcode table.
#pragma once

#include "OpcodeTable.h"

namespace orvelfs3 {

// Gives the request handlers one common signature, so that a single function pointer type in the
// opcode table can hold them. A handler gets the request it answers, the node id and the request
// body, and returns nothing: results and errors go out through the request. The macro keeps the
// signature in one place, and it is undefined at the end so that it does not reach files that
// include this header.
#define ORVELFS3_HANDLER(name) void name(fuse_request *req, uint64_t nodeid, const RequestBody &body)

// May run more than once for a session: a peer with a major above 7 is told ours and sends INIT
// again.
ORVELFS3_HANDLER(doInit);
ORVELFS3_HANDLER(doCuseInit);
ORVELFS3_HANDLER(doInterrupt);
ORVELFS3_HANDLER(doNotifyReply);

// Names and attributes
ORVELFS3_HANDLER(doLookup);
ORVELFS3_HANDLER(doForget);
ORVELFS3_HANDLER(doBatchForget);
ORVELFS3_HANDLER(doGetattr);
ORVELFS3_HANDLER(doSetattr);
ORVELFS3_HANDLER(doReadlink);
ORVELFS3_HANDLER(doSymlink);
ORVELFS3_HANDLER(doMknod);
ORVELFS3_HANDLER(doMkdir);
ORVELFS3_HANDLER(doUnlink);
ORVELFS3_HANDLER(doRmdir);
ORVELFS3_HANDLER(doRename);
ORVELFS3_HANDLER(doRename2);
ORVELFS3_HANDLER(doLink);
ORVELFS3_HANDLER(doStatfs);
ORVELFS3_HANDLER(doAccess);
ORVELFS3_HANDLER(doCreate);
ORVELFS3_HANDLER(doTmpfile);
ORVELFS3_HANDLER(doDestroy);
ORVELFS3_HANDLER(doSetvolname);
ORVELFS3_HANDLER(doMonitor);

// Open files and directories
ORVELFS3_HANDLER(doOpen);
ORVELFS3_HANDLER(doRead);
ORVELFS3_HANDLER(doWrite);
ORVELFS3_HANDLER(doFlush);
ORVELFS3_HANDLER(doRelease);
ORVELFS3_HANDLER(doFsync);
ORVELFS3_HANDLER(doOpendir);
ORVELFS3_HANDLER(doReaddir);
ORVELFS3_HANDLER(doReaddirplus);
ORVELFS3_HANDLER(doReleasedir);
ORVELFS3_HANDLER(doFsyncdir);
ORVELFS3_HANDLER(doGetlk);
ORVELFS3_HANDLER(doSetlk);
ORVELFS3_HANDLER(doSetlkw);
ORVELFS3_HANDLER(doBmap);
ORVELFS3_HANDLER(doIoctl);
ORVELFS3_HANDLER(doPoll);
ORVELFS3_HANDLER(doFallocate);
ORVELFS3_HANDLER(doLseek);
ORVELFS3_HANDLER(doCopyFileRange);

// Extended attributes
ORVELFS3_HANDLER(doSetxattr);
ORVELFS3_HANDLER(doGetxattr);
ORVELFS3_HANDLER(doListxattr);
ORVELFS3_HANDLER(doRemovexattr);

#undef ORVELFS3_HANDLER

} // namespace orvelfs3
