#pragma once

// The kernel's records for serving FUSE requests through io_uring. The
// installed <linux/fuse.h> predates them, so they are declared here as the
// kernel defines them (protocol 7.42), each size checked.
#include "KernelRecords.h"

#include <cstddef>
#include <cstdint>

namespace fskit::kernel {

// INIT flag: the server will register rings (bit 41, so bit 9 of flags2).
inline constexpr std::uint64_t fuseOverIoUring = 1ull << 41;

// The SQE command of an entry (`cmd_op` of an IORING_OP_URING_CMD).
enum fuse_uring_cmd : std::uint32_t {
  FUSE_IO_URING_CMD_INVALID = 0,
  // Hands an entry to the kernel; it completes when a request is in it.
  FUSE_IO_URING_CMD_REGISTER = 1,
  // Hands in the answer to the entry's request and waits for the next one.
  FUSE_IO_URING_CMD_COMMIT_AND_FETCH = 2,
};

// What the kernel and the server tell each other about one request.
struct fuse_uring_ent_in_out {
  std::uint64_t flags;
  // The request's id; the commit names it.
  std::uint64_t commit_id;
  // The bytes used in the payload buffer, both ways.
  std::uint32_t payload_sz;
  std::uint32_t padding;
  std::uint64_t reserved;
};

// An entry's header buffer (the first of its two iovecs).
struct fuse_uring_req_header {
  // fuse_in_header on the way in, fuse_out_header on the way out.
  char in_out[128];
  // The operation's fixed-size record (e.g. fuse_read_in).
  char op_in[128];
  fuse_uring_ent_in_out ring_ent_in_out;
};

// The command area at the start of a 128-byte SQE's `cmd`.
struct fuse_uring_cmd_req {
  std::uint64_t flags;
  std::uint64_t commit_id;
  std::uint16_t qid;
  std::uint8_t padding[6];
};

static_assert(sizeof(fuse_uring_ent_in_out) == 32);
static_assert(offsetof(fuse_uring_ent_in_out, commit_id) == 8);
static_assert(offsetof(fuse_uring_ent_in_out, payload_sz) == 16);
static_assert(sizeof(fuse_uring_req_header) == 288);
static_assert(offsetof(fuse_uring_req_header, op_in) == 128);
static_assert(offsetof(fuse_uring_req_header, ring_ent_in_out) == 256);
static_assert(sizeof(fuse_uring_cmd_req) == 24);
static_assert(offsetof(fuse_uring_cmd_req, commit_id) == 8);
static_assert(offsetof(fuse_uring_cmd_req, qid) == 16);
static_assert(sizeof(fuse_in_header) <= sizeof(fuse_uring_req_header::in_out));
static_assert(sizeof(fuse_out_header) <= sizeof(fuse_uring_req_header::in_out));

} // namespace fskit::kernel
