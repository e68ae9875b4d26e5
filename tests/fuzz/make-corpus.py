#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: valid messages of each parser's
peer, so that mutation starts from what real peers send.

Usage: make-corpus.py [OUTPUT_DIR]   (default: the corpus/ folder beside this
script). Inputs kept by hand (regression-* and open-*) stay as they are;
everything else in a target's folder is replaced. The XPC targets' seeds are
written by seeds/WriteXpcSeeds.cpp instead."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- FUSE requests (liborvelfs3 with memfs) --------------------------------

OP = dict(LOOKUP=1, FORGET=2, GETATTR=3, SETATTR=4, READLINK=5, SYMLINK=6, MKNOD=8, MKDIR=9,
          UNLINK=10, RMDIR=11, RENAME=12, LINK=13, OPEN=14, READ=15, WRITE=16, STATFS=17,
          RELEASE=18, FSYNC=20, SETXATTR=21, GETXATTR=22, LISTXATTR=23, REMOVEXATTR=24,
          FLUSH=25, INIT=26, OPENDIR=27, READDIR=28, RELEASEDIR=29, FSYNCDIR=30, GETLK=31,
          SETLK=32, SETLKW=33, ACCESS=34, CREATE=35, INTERRUPT=36, BMAP=37, DESTROY=38,
          IOCTL=39, POLL=40, BATCH_FORGET=42, FALLOCATE=43, READDIRPLUS=44, RENAME2=45,
          LSEEK=46, COPY_FILE_RANGE=47, TMPFILE=51, MONITOR=60, SETVOLNAME=61)

# Peers as the requests target numbers them (its first input byte).
MODULE, CURRENT, MINOR12, MINOR11, MINOR8, MINOR5 = range(6)
MINOR = {MODULE: 19, CURRENT: 40, MINOR12: 12, MINOR11: 11, MINOR8: 8, MINOR5: 5}


class Stream:
    def __init__(self):
        self.bytes = b""
        self.unique = 2

    def req(self, opcode, nodeid=0, body=b""):
        self.bytes += struct.pack("<IIQQIIII", 40 + len(body), OP[opcode], self.unique, nodeid, 0, 0, 0, 0) + body
        self.unique += 1
        return self


def z(n):
    return bytes(n)


def name(*names):
    return b"".join(n.encode() + b"\0" for n in names)


def read_in(fh, offset, size, minor):
    rec = struct.pack("<QQII", fh, offset, size, 0)
    return rec + z(16) if minor >= 9 else rec


def write_in(fh, offset, data, minor):
    rec = struct.pack("<QQII", fh, offset, len(data), 0)
    return (rec + z(16) if minor >= 9 else rec) + data


def create_in(mode, minor, flags=0o102):
    return struct.pack("<IIII", flags, mode, 0o22, 0) if minor >= 12 else struct.pack("<II", flags, mode)


def mknod_in(mode, minor):
    return struct.pack("<IIII", mode, 0, 0o22, 0) if minor >= 12 else struct.pack("<II", mode, 0)


def setattr_in(valid, size=0, mode=0):
    rec = bytearray(128)
    struct.pack_into("<II", rec, 0, valid, 0)
    struct.pack_into("<Q", rec, 16, size)
    struct.pack_into("<I", rec, 68, mode)
    return bytes(rec)


def setxattr_in(size, flags, peer):
    return struct.pack("<IIII", size, flags, 0, 0) if peer == MODULE else struct.pack("<II", size, flags)


def getxattr_in(size):
    return struct.pack("<IIII", size, 0, 0, 0)


def rename_in(newdir, peer):
    return struct.pack("<QII", newdir, 0, 0) if peer == MODULE else struct.pack("<Q", newdir)


def files(peer):
    m = MINOR[peer]
    s = Stream()
    s.req("CREATE", 1, create_in(0o100644, m) + name("f"))          # ino 2
    s.req("WRITE", 2, write_in(2, 0, b"hello, world", m))
    s.req("WRITE", 2, write_in(2, 100, b"tail", m))
    s.req("READ", 2, read_in(2, 0, 4096, m))
    s.req("READ", 2, read_in(2, 4000, 4096, m))
    s.req("SETATTR", 2, setattr_in(0x8, size=3))
    s.req("GETATTR", 2, struct.pack("<IIQ", 1, 0, 2))
    s.req("FLUSH", 2, z(24))
    s.req("FSYNC", 2, z(16))
    s.req("RELEASE", 2, struct.pack("<QIIQ", 2, 0, 1, 0))
    s.req("OPEN", 2, struct.pack("<II", 0o1001, 0))
    s.req("STATFS", 1)
    return s.bytes


def directories(peer):
    m = MINOR[peer]
    s = Stream()
    s.req("MKDIR", 1, struct.pack("<II", 0o40755, 0o22) + name("d"))  # ino 2
    s.req("CREATE", 2, create_in(0o100600, m) + name("inner"))        # ino 3
    s.req("LOOKUP", 1, name("d"))
    s.req("OPENDIR", 2, z(8))
    s.req("READDIR", 2, read_in(2, 0, 4096, m))
    s.req("READDIR", 2, read_in(2, 2, 64, m))
    s.req("READDIRPLUS", 2, read_in(2, 0, 4096, m))
    s.req("FSYNCDIR", 2, z(16))
    s.req("RELEASEDIR", 2, z(24))
    s.req("UNLINK", 2, name("inner"))
    s.req("RMDIR", 1, name("d"))
    s.req("FORGET", 3, struct.pack("<Q", 1))
    return s.bytes


def names(peer):
    m = MINOR[peer]
    s = Stream()
    s.req("SYMLINK", 1, name("l", "target"))                           # ino 2
    s.req("READLINK", 2)
    s.req("MKNOD", 1, mknod_in(0o100644, m) + name("n"))               # ino 3
    s.req("LINK", 1, struct.pack("<Q", 3) + name("hard"))
    s.req("RENAME", 1, rename_in(1, peer) + name("l", "m"))
    s.req("RENAME2", 1, struct.pack("<QII", 1, 1, 0) + name("m", "n"))
    s.req("ACCESS", 1, struct.pack("<II", 4, 0))
    s.req("BATCH_FORGET", 0, struct.pack("<II", 2, 0) + struct.pack("<QQQQ", 2, 1, 3, 1))
    s.req("LOOKUP", 1, name("missing"))
    return s.bytes


def xattrs(peer):
    m = MINOR[peer]
    s = Stream()
    s.req("CREATE", 1, create_in(0o100644, m) + name("x"))           # ino 2
    s.req("SETXATTR", 2, setxattr_in(5, 0, peer) + name("user.color") + b"green")
    s.req("SETXATTR", 2, setxattr_in(3, 1, peer) + name("user.size") + b"big")
    s.req("GETXATTR", 2, getxattr_in(0) + name("user.color"))
    s.req("GETXATTR", 2, getxattr_in(64) + name("user.color"))
    s.req("GETXATTR", 2, getxattr_in(2) + name("user.color"))
    s.req("LISTXATTR", 2, getxattr_in(0))
    s.req("LISTXATTR", 2, getxattr_in(4096))
    s.req("REMOVEXATTR", 2, name("user.size"))
    s.req("SETXATTR", 2, setxattr_in(0, 0, peer) + name("com.apple.ResourceFork"))
    return s.bytes


def unserved(peer):
    """Opcodes memfs has no operation for, and the session's own."""
    m = MINOR[peer]
    s = Stream()
    s.req("CREATE", 1, create_in(0o100644, m) + name("u"))           # ino 2
    lk = struct.pack("<QQQQII", 2, 7, 0, 99, 1, 0) + struct.pack("<II", 0, 0)
    s.req("GETLK", 2, lk)
    s.req("SETLK", 2, lk[:40] + struct.pack("<II", 1, 0))
    s.req("SETLKW", 2, lk)
    s.req("BMAP", 2, struct.pack("<QII", 0, 512, 0))
    s.req("IOCTL", 2, struct.pack("<QIIQII", 2, 0, 0x5401, 0, 4, 8) + b"abcd")
    s.req("POLL", 2, struct.pack("<QQII", 2, 5, 1, 1))
    s.req("FALLOCATE", 2, struct.pack("<QQQII", 2, 0, 4096, 0, 0))
    s.req("LSEEK", 2, struct.pack("<QQII", 2, 0, 3, 0))
    s.req("COPY_FILE_RANGE", 2, struct.pack("<QQQQQQQ", 2, 0, 2, 2, 10, 5, 0))
    s.req("TMPFILE", 1, struct.pack("<IIII", 2, 0o100600, 0o22, 0))
    s.req("MONITOR", 2, struct.pack("<I", 1))
    s.req("SETVOLNAME", 0, name("Volume"))
    s.req("INTERRUPT", 0, struct.pack("<Q", 3))
    s.req("STATFS", 1)
    s.bytes += struct.pack("<IIQQIIII", 40, 4095, 99, 0, 0, 0, 0, 0)  # unknown opcode
    s.req("DESTROY", 0)
    return s.bytes


def init_request(major, minor, flags, flags2=None):
    if minor < 6:
        body = struct.pack("<II", major, minor)
    elif flags2 is None:
        body = struct.pack("<IIII", major, minor, 0x01000000, flags)
    else:
        body = struct.pack("<IIIII", major, minor, 0x01000000, flags | (1 << 30), flags2) + z(44)
    return struct.pack("<IIQQIIII", 40 + len(body), OP["INIT"], 1, 0, 0, 0, 0, 0) + body


def library_requests():
    seeds = {}
    for peer in (MODULE, CURRENT, MINOR12, MINOR11, MINOR8, MINOR5):
        for make in (files, directories, names, xattrs, unserved):
            seeds[f"{make.__name__}-peer{peer}"] = bytes([peer]) + make(peer)
    return seeds


def library_init():
    seeds = {}
    inits = {
        "module": init_request(7, 19, 0x67800000),
        "current": init_request(7, 40, 0x7FFFFFFF, 0xFFFFFFFF),
        "minor8": init_request(7, 8, 0),
        "minor5": init_request(7, 5, 0),
        "major8": init_request(8, 0, 0),
        "major6": init_request(6, 0, 0),
    }
    for label, init in inits.items():
        seeds[label] = init + Stream().req("STATFS", 1).req("LOOKUP", 1, name("a")).bytes
    # INIT twice, and requests before INIT
    seeds["again"] = inits["module"] + inits["current"] + Stream().req("STATFS", 1).bytes
    seeds["before"] = Stream().req("STATFS", 1).bytes + inits["module"]
    return seeds


# ---- Paths (the high-level library with an in-memory tree) ------------------

# The tree each input starts from: /dir/file. Node ids follow in the order the
# library hands them out (the root is 1); file handles likewise from 1.
PATH_VARIANTS = ("plain", "remove-immediately", "inode-numbers", "null-paths", "no-forget", "subdir")


def tree_moves(peer):
    m = MINOR[peer]
    s = Stream()
    s.req("LOOKUP", 1, name("dir"))                                    # 2
    s.req("MKDIR", 1, struct.pack("<II", 0o40755, 0o22) + name("a"))    # 3
    s.req("MKDIR", 3, struct.pack("<II", 0o40755, 0o22) + name("b"))    # 4
    s.req("CREATE", 4, create_in(0o100644, m) + name("f"))             # 5, fh 1
    s.req("WRITE", 5, write_in(1, 0, b"moving data", m))
    s.req("RENAME", 1, rename_in(2, peer) + name("a", "moved"))
    s.req("LOOKUP", 2, name("moved"))
    s.req("GETATTR", 5, struct.pack("<IIQ", 1, 0, 1))
    s.req("READ", 5, read_in(1, 0, 64, m))
    s.req("RENAME2", 2, struct.pack("<QII", 1, 2, 0) + name("moved", "dir"))   # exchange
    s.req("RENAME2", 4, struct.pack("<QII", 4, 1, 0) + name("f", "g"))         # no replace
    s.req("RENAME", 2, rename_in(3, peer) + name("moved", "inside"))            # below itself
    s.req("RELEASE", 5, struct.pack("<QIIQ", 1, 0, 0, 0))
    s.req("LOOKUP", 4, name("g"))
    s.req("FORGET", 5, struct.pack("<Q", 1))
    s.req("UNLINK", 4, name("g"))
    s.req("RMDIR", 3, name("b"))
    s.req("RMDIR", 2, name("moved"))
    return s.bytes


def hidden_files(peer):
    m = MINOR[peer]
    s = Stream()
    s.req("CREATE", 1, create_in(0o100644, m) + name("x"))             # 2, fh 1
    s.req("CREATE", 1, create_in(0o100644, m) + name("y"))             # 3, fh 2
    s.req("WRITE", 2, write_in(1, 0, b"first", m))
    s.req("RENAME", 1, rename_in(1, peer) + name("y", "x"))             # x is open: hidden
    s.req("OPENDIR", 1, z(8))
    s.req("READDIR", 1, read_in(1, 0, 4096, m))
    s.req("UNLINK", 1, name("x"))                                      # open again: hidden
    s.req("READ", 2, read_in(1, 0, 64, m))
    s.req("SETATTR", 2, setattr_in(0x8 | 0x1, size=2, mode=0o600))
    s.req("RELEASE", 2, struct.pack("<QIIQ", 1, 0, 0, 0))
    s.req("RELEASE", 3, struct.pack("<QIIQ", 2, 0, 0, 0))
    s.req("READDIRPLUS", 1, read_in(1, 0, 4096, m))
    s.req("RELEASEDIR", 1, struct.pack("<QIIQ", 1, 0, 0, 0))
    s.req("BATCH_FORGET", 0, struct.pack("<II", 2, 0) + struct.pack("<QQQQ", 2, 1, 3, 1))
    return s.bytes


def links_and_attributes(peer):
    m = MINOR[peer]
    s = Stream()
    s.req("LOOKUP", 1, name("dir"))                                    # 2
    s.req("LOOKUP", 2, name("file"))                                   # 3
    s.req("LINK", 3, struct.pack("<Q", 1) + name("hard"))               # 3 again
    s.req("SYMLINK", 2, name("sym", "../hard"))                         # 4
    s.req("READLINK", 4)
    s.req("MKNOD", 2, mknod_in(0o10644, m) + name("fifo"))              # 5
    s.req("SETXATTR", 3, setxattr_in(3, 0, peer) + name("user.a") + b"one")
    s.req("GETXATTR", 3, getxattr_in(0) + name("user.a"))
    s.req("GETXATTR", 3, getxattr_in(64) + name("user.a"))
    s.req("LISTXATTR", 3, getxattr_in(64))
    s.req("REMOVEXATTR", 3, name("user.a"))
    s.req("OPEN", 3, struct.pack("<II", 0o1002, 0))                      # fh 1, truncated
    s.req("SETATTR", 3, setattr_in(0x8 | 0x20 | 0x10, size=5))
    s.req("FLUSH", 3, struct.pack("<QIIQ", 1, 0, 0, 0))
    s.req("RELEASE", 3, struct.pack("<QIIQ", 1, 0, 0, 0))
    s.req("ACCESS", 3, struct.pack("<II", 4, 0))
    s.req("STATFS", 1)
    s.req("UNLINK", 2, name("file"))
    s.req("RENAME", 1, rename_in(2, peer) + name("hard", "file"))
    s.req("GETATTR", 3, struct.pack("<IIQ", 0, 0, 0))
    return s.bytes


def library_paths():
    seeds = {}
    for variant, label in enumerate(PATH_VARIANTS):
        for peer in (MODULE, CURRENT, MINOR8):
            for make in (tree_moves, hidden_files, links_and_attributes):
                seeds[f"{make.__name__.replace('_', '-')}-{label}-peer{peer}"] = bytes([peer + 6 * variant]) + make(peer)
    return seeds


# ---- Kernel requests (the FSKit kernel host with an in-memory volume) --------

# The harness answers INIT itself; the kernel's current records follow. Node
# ids and file handles are handed out from 2 and 1, in order.


def k_read_in(fh, offset, size):
    return struct.pack("<QQIIQII", fh, offset, size, 0, 0, 0, 0)


def k_write_in(fh, offset, data):
    return struct.pack("<QQIIQII", fh, offset, len(data), 0, 0, 0, 0) + data


def k_release_in(fh):
    return struct.pack("<QIIQ", fh, 0, 0, 0)


def k_create_in(mode, flags=0o102):
    return struct.pack("<IIII", flags, mode, 0o22, 0)


def k_setattr_in(valid, fh=0, size=0, mode=0, uid=0):
    rec = bytearray(88)
    struct.pack_into("<IIQQ", rec, 0, valid, 0, fh, size)
    struct.pack_into("<I", rec, 68, mode)
    struct.pack_into("<I", rec, 76, uid)
    return bytes(rec)


def kernel_files():
    s = Stream()
    s.req("CREATE", 1, k_create_in(0o100644) + name("f"))             # node 2, fh 1
    s.req("WRITE", 2, k_write_in(1, 0, b"hello, kernel"))
    s.req("WRITE", 2, k_write_in(1, 4090, b"across a page"))
    s.req("READ", 2, k_read_in(1, 0, 4096))
    s.req("READ", 2, k_read_in(1, 4000, 1 << 20))
    s.req("SETATTR", 2, k_setattr_in(0x8 | 0x1 | 0x40, fh=1, size=3, mode=0o600))
    s.req("GETATTR", 2, struct.pack("<IIQ", 1, 0, 1))
    s.req("FLUSH", 2, struct.pack("<QIIQ", 1, 0, 0, 0))
    s.req("FSYNC", 2, struct.pack("<QII", 1, 0, 0))
    s.req("RELEASE", 2, k_release_in(1))
    s.req("OPEN", 2, struct.pack("<II", 0o2, 0))                      # fh 2
    s.req("READ", 2, k_read_in(2, 0, 16))
    s.req("RELEASE", 2, k_release_in(2))
    s.req("READ", 2, k_read_in(2, 0, 16))                             # released
    s.req("STATFS", 1)
    s.req("FORGET", 2, struct.pack("<Q", 1))
    return s.bytes


def kernel_directories():
    s = Stream()
    s.req("MKDIR", 1, struct.pack("<II", 0o40755, 0o22) + name("d"))  # node 2
    s.req("CREATE", 2, k_create_in(0o100600) + name("inner"))         # node 3, fh 1
    s.req("MKNOD", 2, struct.pack("<IIII", 0o10644, 0, 0o22, 0) + name("fifo"))   # node 4
    s.req("LOOKUP", 1, name("d"))
    s.req("LOOKUP", 2, name("missing"))
    s.req("OPENDIR", 2, struct.pack("<II", 0, 0))                     # fh 2
    s.req("READDIR", 2, k_read_in(2, 0, 4096))
    s.req("READDIR", 2, k_read_in(2, 3, 80))
    s.req("READDIRPLUS", 2, k_read_in(2, 0, 4096))
    s.req("READDIRPLUS", 2, k_read_in(2, 2, 200))
    s.req("FSYNCDIR", 2, struct.pack("<QII", 2, 0, 0))
    s.req("RELEASEDIR", 2, k_release_in(2))
    s.req("RELEASE", 3, k_release_in(1))
    s.req("UNLINK", 2, name("inner"))
    s.req("RMDIR", 1, name("d"))                                      # not empty
    s.req("UNLINK", 2, name("fifo"))
    s.req("RMDIR", 1, name("d"))
    s.req("BATCH_FORGET", 0, struct.pack("<II", 3, 0) + struct.pack("<QQQQQQ", 2, 2, 3, 1, 4, 1))
    return s.bytes


def kernel_names():
    s = Stream()
    s.req("SYMLINK", 1, name("l", "target/of/link"))                  # node 2
    s.req("READLINK", 2)
    s.req("CREATE", 1, k_create_in(0o100644) + name("a"))             # node 3, fh 1
    s.req("LINK", 1, struct.pack("<Q", 3) + name("hard"))
    s.req("MKDIR", 1, struct.pack("<II", 0o40755, 0o22) + name("sub"))  # node 4
    s.req("RENAME", 1, struct.pack("<Q", 4) + name("l", "moved"))
    s.req("RENAME2", 1, struct.pack("<QII", 1, 1, 0) + name("a", "hard"))     # no replace
    s.req("RENAME2", 1, struct.pack("<QII", 4, 2, 0) + name("a", "moved"))    # exchange
    s.req("RENAME", 1, struct.pack("<Q", 1) + name("hard", "a"))               # over another
    s.req("RENAME", 1, struct.pack("<Q", 4) + name("sub", "below"))            # into itself
    s.req("ACCESS", 3, struct.pack("<II", 4, 0))
    s.req("RELEASE", 3, k_release_in(1))
    s.req("LOOKUP", 4, name("a"))
    s.req("UNLINK", 1, name("a"))
    s.req("FORGET", 3, struct.pack("<Q", 2))
    return s.bytes


def kernel_xattrs():
    s = Stream()
    s.req("CREATE", 1, k_create_in(0o100644) + name("x"))             # node 2, fh 1
    s.req("SETXATTR", 2, struct.pack("<II", 5, 0) + name("user.color") + b"green")
    s.req("SETXATTR", 2, struct.pack("<II", 3, 1) + name("user.color") + b"red")     # exists
    s.req("SETXATTR", 2, struct.pack("<II", 3, 2) + name("user.size") + b"big")      # missing
    s.req("GETXATTR", 2, struct.pack("<II", 0, 0) + name("user.color"))
    s.req("GETXATTR", 2, struct.pack("<II", 64, 0) + name("user.color"))
    s.req("GETXATTR", 2, struct.pack("<II", 2, 0) + name("user.color"))
    s.req("LISTXATTR", 2, struct.pack("<II", 0, 0))
    s.req("LISTXATTR", 2, struct.pack("<II", 4096, 0))
    s.req("REMOVEXATTR", 2, name("user.color"))
    s.req("REMOVEXATTR", 2, name("user.color"))
    return s.bytes


def kernel_unserved():
    """Requests the host answers itself or refuses, and the session's own."""
    s = Stream()
    s.req("INTERRUPT", 0, struct.pack("<Q", 2))
    s.req("GETLK", 1, z(56))
    s.req("IOCTL", 1, z(32))
    s.req("FALLOCATE", 1, z(32))
    s.req("LSEEK", 1, z(24))
    s.req("INIT", 0, struct.pack("<IIII", 8, 0, 0, 0))                # a newer major
    s.req("INIT", 0, struct.pack("<II", 6, 0))                        # an older one
    s.bytes += struct.pack("<IIQQIIII", 40, 41, 99, 0, 0, 0, 0, 0)     # a notify reply
    s.bytes += struct.pack("<IIQQIIII", 40, 4095, 100, 0, 0, 0, 0, 0)  # unknown opcode
    s.req("GETATTR", 77, struct.pack("<IIQ", 0, 0, 0))               # a node never given
    s.req("DESTROY", 0)
    return s.bytes


def kernel_host_requests():
    return {
        "files": kernel_files(),
        "directories": kernel_directories(),
        "names": kernel_names(),
        "xattrs": kernel_xattrs(),
        "unserved": kernel_unserved(),
    }


# ---- Replies and notifications (the module's channel) ----------------------


def reply(unique, body=b"", error=0):
    return struct.pack("<IiQ", 16 + len(body), error, unique) + body


def notification(code, body):
    return struct.pack("<IiQ", 16 + len(body), code, 0) + body


def channel_replies():
    attr_out = struct.pack("<QII", 1, 0, 0) + z(104)
    entry_out = struct.pack("<QQQQII", 2, 1, 1, 1, 0, 0) + z(104)
    inval_inode = notification(2, struct.pack("<Qqq", 2, 0, -1))
    inval_entry = notification(3, struct.pack("<QII", 1, 1, 0) + b"a\0")
    delete = notification(6, struct.pack("<QQII", 1, 2, 1, 0) + b"a\0")
    store = notification(4, struct.pack("<QQII", 2, 0, 5, 0) + b"hello")
    retrieve = notification(5, struct.pack("<QQQII", 7, 2, 0, 4096, 0))
    poll = notification(1, struct.pack("<Q", 5))
    return {
        "all-answered": reply(1, attr_out) + reply(2, b"file data") + reply(3, entry_out) + reply(4, error=-61),
        "errors": reply(1, error=-2) + reply(2, error=-5) + reply(3, error=-0x7FFFFFFF) + reply(4, error=-1000),
        "notifications": inval_inode + inval_entry + delete + store + retrieve + poll + reply(1, attr_out),
        "stray-and-short": reply(99, b"x") + reply(2, b"") + struct.pack("<IiQ", 8, 0, 3),
        "twice": reply(1, attr_out) + reply(1, attr_out) + reply(4, struct.pack("<II", 12, 0)),
    }


# ---- The Finder extension's daemon replies -----------------------------------

SEPARATOR = b"\0\xff\0\xff"


def http(body, status="200 OK", length=True, chunked=False):
    head = f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n".encode()
    if chunked:
        data = b"".join(b"%x\r\n" % len(part) + part + b"\r\n" for part in (body[:7], body[7:]) if part) + b"0\r\n\r\n"
        return head + b"Transfer-Encoding: chunked\r\n\r\n" + data
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"Connection: close\r\n\r\n" + body


def finder_daemon_replies():
    status = b'{"clientState":{"state":"Linked"},"mountPoint":"/Volumes/Orvel","fileSystem":{"name":"quarvo"}}'
    states = b'{"result":[{"IsDirty":"yes"},{"PinState":"Pinned","IsVirtual":"yes"}]}'
    pins = b'{"pinnedEntries":[{"path":"a","artificial":true},{"path":"dir","artificial":0},{"path":7}]}'
    entry = b'{"id":123,"type":"file"}'
    folder = http(b"", "404 Not Found")

    def seed(*responses):
        return SEPARATOR.join(responses)

    return {
        "linked": seed(http(status), http(states), http(pins), http(entry), folder),
        "chunked": seed(http(status, chunked=True), http(states, chunked=True), http(pins, length=False),
                        http(b'{"id":"x/y z","type":"directory"}', chunked=True), http(b"", "200 OK")),
        "unlinked": seed(http(b'{"clientState":{"state":"Unlinked"}}'), http(b'{"result":[]}'),
                         http(b"not json"), http(b'{"type":"file"}'), folder),
        "errors": seed(http(b"", "500 Internal Server Error"), http(b"{}", "404 Not Found"),
                       http(b"[", length=False), b"garbage", b""),
    }


# ---- Sidebar list files -------------------------------------------------------


def sidebar_list_file():
    return {
        "bookmarks": b"\x00file:///home/user/Music\nfile:///home/user/Pictures Photos\nsftp://host/share Remote\n",
        "labels-and-blanks": b"\x02\nfile:///tmp/with%20space/%C3%A9 Space\n\n  \nfile:///home/user/Documents\n",
        "duplicates": b"\x09file:///a\nfile:///a\nfile:///a x\nfile:///a\n",
        "no-final-newline": b"\x04file:///home/user/Music Music",
        "crlf": b"\x01file:///home/user/Music Music\r\nfile:///home/user/Documents\r\n",
        "empty": b"\x00",
    }


TARGETS = {
    "library_requests": library_requests,
    "library_init": library_init,
    "library_paths": library_paths,
    "kernel_host_requests": kernel_host_requests,
    "channel_replies": channel_replies,
    "finder_daemon_replies": finder_daemon_replies,
    "sidebar_list_file": sidebar_list_file,
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    for target, make in TARGETS.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for entry in os.listdir(folder):
            if not entry.startswith(("regression-", "open-")):
                os.remove(os.path.join(folder, entry))
        for label, data in make().items():
            with open(os.path.join(folder, label), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
