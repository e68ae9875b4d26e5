#include "HandlerFrame.h"

#include <signal.h>

#include <chrono>

namespace orvelfs3 {
namespace {

// Runs on the worker that serves the INTERRUPT: signals the serving thread
// until its operation returned, so a blocking call there ends with EINTR.
void interruptServingThread(fuse_req_t, void *data)
{
	auto *record = static_cast<InterruptRecord *>(data);
	if (pthread_equal(record->thread, pthread_self()))
		return;
	fuse_instance *f = record->f;
	std::unique_lock guard(f->lock);
	while (!record->finished) {
		pthread_kill(record->thread, f->config.interrupt_signal);
		record->cond.wait_for(guard, std::chrono::seconds(1));
	}
}

} // namespace

void HandlerFrame::arm()
{
	if (!f->config.interruptible || armed_)
		return;
	interrupt_.f = f;
	interrupt_.thread = pthread_self();
	interrupt_.finished = false;
	armed_ = true;
	fuse_req_interrupt_func(req_, interruptServingThread, &interrupt_);
}

void HandlerFrame::disarm()
{
	if (!armed_)
		return;
	{
		std::lock_guard guard(f->lock);
		interrupt_.finished = true;
		interrupt_.cond.notify_all();
	}
	fuse_req_interrupt_func(req_, nullptr, nullptr);
	armed_ = false;
}

} // namespace orvelfs3
