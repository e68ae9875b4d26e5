#include "Request.h"

#include <cerrno>
#include <memory>
#include <new>

#include "Alloc.h"
#include "Channel.h"
#include "Reply.h"
#include "Session.h"

namespace orvelfs3 {

namespace {

fuse_request *asRequest(ListLink *link)
{
	return static_cast<fuse_request *>(link);
}

void eraseFromIndex(std::unordered_multimap<uint64_t, fuse_request *> &index, fuse_request *req)
{
	auto [first, last] = index.equal_range(req->unique);
	for (auto it = first; it != last; ++it) {
		if (it->second == req) {
			index.erase(it);
			return;
		}
	}
}

// Under se->lock. An index that cannot grow only costs the matching of
// interrupts for this one request.
void listInFlight(fuse_lowlevel_session *se, fuse_request *req)
{
	try {
		se->requestIndex.emplace(req->unique, req);
	} catch (const std::bad_alloc &) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to index request %llu\n",
			 static_cast<unsigned long long>(req->unique));
	}
	se->requests.append(req);
	req->listed = fuse_request::Listed::inFlight;
}

// Under se->lock: queues intr, dropping the oldest waiting ones beyond the
// cap. False when intr itself could not be queued (the caller frees it).
bool listWaitingInterrupt(fuse_lowlevel_session *se, fuse_request *intr)
{
	try {
		se->interruptIndex.emplace(intr->intr_unique, intr);
	} catch (const std::bad_alloc &) {
		return false;
	}
	se->interrupts.append(intr);
	intr->listed = fuse_request::Listed::waitingInterrupt;
	while (se->interruptIndex.size() > kMaxWaitingInterrupts) {
		fuse_request *oldest = asRequest(se->interrupts.next);
		unlistRequest(oldest);
		destroyRequest(oldest);
	}
	return true;
}

fuse_request *findInFlight(fuse_lowlevel_session *se, uint64_t unique)
{
	auto it = se->requestIndex.find(unique);
	return it == se->requestIndex.end() ? nullptr : it->second;
}

// Under se->lock: a waiting INTERRUPT either targets req (req is marked and
// the INTERRUPT freed) or, when it targets something else, the first waiting
// one is handed back to be answered EAGAIN so the peer resends it.
fuse_request *checkInterrupt(fuse_lowlevel_session *se, fuse_request *req)
{
	if (se->interrupts.empty())
		return nullptr;
	if (auto it = se->interruptIndex.find(req->unique); it != se->interruptIndex.end()) {
		fuse_request *intr = it->second;
		req->interrupted = 1;
		unlistRequest(intr);
		destroyRequest(intr);
		return nullptr;
	}
	fuse_request *first = asRequest(se->interrupts.next);
	unlistRequest(first);
	return first;
}

} // namespace

void unlistRequest(fuse_request *req)
{
	fuse_lowlevel_session *se = req->se;
	switch (req->listed) {
	case fuse_request::Listed::inFlight:
		eraseFromIndex(se->requestIndex, req);
		break;
	case fuse_request::Listed::waitingInterrupt:
		se->interruptIndex.erase(req->intr_unique);
		break;
	case fuse_request::Listed::none:
		break;
	}
	req->listed = fuse_request::Listed::none;
	req->unlink();
}

fuse_request *allocRequest(fuse_lowlevel_session *se, fuse_channel *ch)
{
	std::unique_ptr<fuse_request> req = tryMake<fuse_request>();
	if (!req)
		return nullptr;
	req->se = se;
	if (ch)
		req->ch = fuse_chan_get(ch);
	return req.release();
}

void destroyRequest(fuse_request *req)
{
	if (req->ref_cnt.fetch_sub(1) == 1) {
		fuse_chan_put(req->ch);
		std::unique_ptr<fuse_request> owned(req);
	}
}

void freeRequest(fuse_request *req)
{
	fuse_lowlevel_session *se = req->se;
	if (se->conn().no_interrupt) {
		fuse_channel *ch = req->ch;
		req->ch = nullptr;
		fuse_chan_put(ch);
		destroyRequest(req);
		return;
	}
	std::unique_lock guard(se->lock);
	req->interrupt_func = nullptr;
	unlistRequest(req);
	fuse_channel *ch = req->ch;
	req->ch = nullptr;
	guard.unlock();
	fuse_chan_put(ch);
	destroyRequest(req);
}

void registerRequest(fuse_request *req)
{
	fuse_lowlevel_session *se = req->se;
	fuse_request *again;
	{
		std::lock_guard guard(se->lock);
		again = checkInterrupt(se, req);
		listInFlight(se, req);
	}
	if (again)
		replyErrorRaw(again, EAGAIN);
}

void handleInterrupt(fuse_request *intr)
{
	fuse_lowlevel_session *se = intr->se;
	std::unique_lock guard(se->lock);
	if (fuse_request *target = findInFlight(se, intr->intr_unique)) {
		target->ref_cnt.fetch_add(1);
		guard.unlock();
		{
			// request lock before session lock, as in fuse_req_interrupt_func
			std::lock_guard targetGuard(target->lock);
			guard.lock();
			target->interrupted = 1;
			fuse_interrupt_func_t func = target->interrupt_func;
			void *data = target->interrupt_data;
			guard.unlock();
			if (func)
				func(target, data);
		}
		destroyRequest(target);
		destroyRequest(intr);
		return;
	}
	// a second INTERRUPT for the same missing target adds nothing
	if (se->interruptIndex.count(intr->intr_unique) || !listWaitingInterrupt(se, intr)) {
		guard.unlock();
		destroyRequest(intr);
	}
}

} // namespace orvelfs3

using namespace orvelfs3;

extern "C" {

void *fuse_req_userdata(fuse_req_t req)
{
	return req->se->userdata;
}

const struct fuse_request_context *fuse_req_ctx(fuse_req_t req)
{
	return &req->ctx;
}

int fuse_req_getgroups(fuse_req_t, int, gid_t[])
{
	return -ENOSYS;
}

void fuse_req_interrupt_func(fuse_req_t req, fuse_interrupt_func_t func, void *data)
{
	std::lock_guard reqGuard(req->lock);
	bool interrupted;
	{
		std::lock_guard guard(req->se->lock);
		req->interrupt_func = func;
		req->interrupt_data = data;
		interrupted = req->interrupted;
	}
	if (interrupted && func)
		func(req, data);
}

int fuse_req_interrupted(fuse_req_t req)
{
	std::lock_guard guard(req->se->lock);
	return req->interrupted;
}

} // extern "C"
