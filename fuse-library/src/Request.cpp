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

// Under se->lock: a waiting INTERRUPT either targets req (req is marked and
// the INTERRUPT freed) or, when it targets something else, the first waiting
// one is handed back to be answered EAGAIN so the peer resends it.
fuse_request *checkInterrupt(fuse_lowlevel_session *se, fuse_request *req)
{
	if (se->interrupts.empty())
		return nullptr;
	for (ListLink *link = se->interrupts.next; link != &se->interrupts; link = link->next) {
		fuse_request *intr = asRequest(link);
		if (intr->intr_unique == req->unique) {
			req->interrupted = 1;
			intr->unlink();
			destroyRequest(intr);
			return nullptr;
		}
	}
	fuse_request *first = asRequest(se->interrupts.next);
	first->unlink();
	return first;
}

} // namespace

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
	req->unlink();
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
		se->requests.append(req);
	}
	if (again)
		replyErrorRaw(again, EAGAIN);
}

void handleInterrupt(fuse_request *intr)
{
	fuse_lowlevel_session *se = intr->se;
	std::unique_lock guard(se->lock);
	for (ListLink *link = se->requests.next; link != &se->requests; link = link->next) {
		fuse_request *target = asRequest(link);
		if (target->unique != intr->intr_unique)
			continue;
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
	for (ListLink *link = se->interrupts.next; link != &se->interrupts; link = link->next) {
		if (asRequest(link)->intr_unique == intr->intr_unique) {
			guard.unlock();
			destroyRequest(intr);
			return;
		}
	}
	se->interrupts.append(intr);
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
