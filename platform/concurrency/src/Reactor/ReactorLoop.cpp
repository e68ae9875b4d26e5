#include "Reactor/ReactorLoop.h"

#include "Immortal.h"
#include "concurrency/CancellationError.h"

#include <asio/post.hpp>
#include <pthread.h>

namespace concurrency::detail {

ReactorLoop& ReactorLoop::shared() {
  static Immortal<ReactorLoop> loop;
  return loop.get();
}

ReactorLoop::ReactorLoop() : work_(asio::make_work_guard(context_)) {
  thread_ = std::thread([this] { context_.run(); });
  pthread_setname_np(thread_.native_handle(), "orvelfs.reactor");
}

void ReactorLoop::Operation::CancelPoster::operator()() const noexcept {
  operation->cancelled.store(true);
  auto self = operation->shared_from_this();
  asio::post(operation->loop->context_, [self] { self->loop->cancel(self); });
}

void ReactorLoop::Wait::await_suspend(std::coroutine_handle<> handle) {
  operation = std::make_shared<Operation>();
  operation->loop = &loop;
  operation->fd = fd;
  operation->kind = kind;
  operation->resumer.emplace(Resumer::current(handle));
  // Before the start is posted: a cancellation now posts its cancel after
  // the start, or the start sees the flag.
  if (cancellable && operation->resumer->task) {
    operation->onCancel.emplace(operation->resumer->task->stop.get_token(),
                                Operation::CancelPoster{operation.get()});
  }
  asio::post(loop.context_, [op = operation] { op->loop->start(op); });
}

void ReactorLoop::Wait::await_resume() {
  operation->onCancel.reset();
  std::error_code result = operation->result;
  operation.reset();
  if (result == asio::error::operation_aborted) throw CancellationError();
  if (result) throw std::system_error(result, "waiting on a descriptor");
}

void ReactorLoop::start(const std::shared_ptr<Operation>& operation) {
  if (operation->cancelled.load()) return finish(operation, asio::error::operation_aborted);
  auto& slot = entries_[operation->fd];
  if (!slot) {
    auto entry = std::make_unique<Entry>(context_);
    std::error_code error;
    entry->descriptor.assign(operation->fd, error);
    if (error) {
      entry->descriptor.release();
      entries_.erase(operation->fd);
      return finish(operation, error);
    }
    slot = std::move(entry);
  }
  ++slot->users;
  arm(operation, *slot);
}

void ReactorLoop::arm(const std::shared_ptr<Operation>& operation, Entry& entry) {
  operation->armed = true;
  auto type = operation->kind == ReadyFor::read ? asio::posix::descriptor_base::wait_read
                                                : asio::posix::descriptor_base::wait_write;
  entry.descriptor.async_wait(type, [this, operation](std::error_code error) {
    // Cancelling one wait aborts every wait on the descriptor: re-arm the others.
    if (error == asio::error::operation_aborted && !operation->cancelled.load()) {
      return arm(operation, *entries_.at(operation->fd));
    }
    operation->armed = false;
    release(operation->fd);
    finish(operation, error);
  });
}

void ReactorLoop::cancel(const std::shared_ptr<Operation>& operation) {
  if (!operation->armed) return; // not started yet (start sees the flag) or already done
  std::error_code ignored;
  entries_.at(operation->fd)->descriptor.cancel(ignored);
}

void ReactorLoop::finish(const std::shared_ptr<Operation>& operation, std::error_code result) {
  operation->result = result;
  auto resumer = std::move(*operation->resumer);
  operation->resumer.reset();
  resumer.post();
}

void ReactorLoop::release(int fd) {
  auto found = entries_.find(fd);
  if (found == entries_.end() || --found->second->users > 0) return;
  // The descriptor belongs to the caller: stop watching it, never close it.
  found->second->descriptor.release();
  entries_.erase(found);
}

} // namespace concurrency::detail
