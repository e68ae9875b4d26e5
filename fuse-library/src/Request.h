// One received request and the bookkeeping that interrupts need.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ListLink.h"
#include "orvelfs3/fuse_lowlevel.h"

struct fuse_channel;

struct fuse_request : orvelfs3::ListLink {
	fuse_lowlevel_session *se = nullptr;
	uint64_t unique = 0;
	std::atomic<int> ref_cnt{1};
	std::mutex lock;
	fuse_request_context ctx{};
	fuse_channel *ch = nullptr;
	int interrupted = 0; // guarded by the session lock
	fuse_interrupt_func_t interrupt_func = nullptr;
	void *interrupt_data = nullptr;
	uint64_t intr_unique = 0; // for an INTERRUPT request: its target
	// which of the session's lists (and indexes) holds it; guarded by the session lock
	enum class Listed : uint8_t { none, inFlight, waitingInterrupt } listed = Listed::none;
};

namespace orvelfs3 {

// A fresh request of se with a new reference to ch; null when memory is short.
fuse_request *allocRequest(fuse_lowlevel_session *se, fuse_channel *ch);

// Ends the request's life: every reply path goes through here.
void freeRequest(fuse_request *req);

// Drops one reference; the last one frees the request.
void destroyRequest(fuse_request *req);

// Links req into the requests in flight and settles a waiting INTERRUPT for
// it; must not be called for INTERRUPT requests or without interrupts.
void registerRequest(fuse_request *req);

// Serves an INTERRUPT request whose target is req->intr_unique.
void handleInterrupt(fuse_request *intr);

// INTERRUPTs waiting for a target that has not arrived; beyond this the
// oldest are dropped, so a peer cannot grow the queue without limit.
constexpr size_t kMaxWaitingInterrupts = 1024;

// Under the session lock: takes req off whichever list holds it.
void unlistRequest(fuse_request *req);

} // namespace orvelfs3
