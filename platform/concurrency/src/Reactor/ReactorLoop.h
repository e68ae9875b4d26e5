#pragma once

#include "concurrency/TaskState.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <coroutine>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace concurrency::detail {

enum class ReadyFor { read, write };

// The reactor thread: an asio io_context that waits on descriptors and posts
// each waiting task back to its executor. Every descriptor has one asio object
// here, shared by all waits on it, because epoll takes a descriptor once.
class ReactorLoop {
public:
  static ReactorLoop& shared();
  ReactorLoop();

  struct Wait;
  // One wait; its state outlives the awaiting frame while asio holds it.
  struct Operation : std::enable_shared_from_this<Operation> {
    struct CancelPoster {
      Operation* operation;
      void operator()() const noexcept;
    };
    ReactorLoop* loop = nullptr;
    int fd = -1;
    ReadyFor kind = ReadyFor::read;
    std::atomic<bool> cancelled{false};
    bool armed = false; // reactor thread only
    std::error_code result;
    std::optional<Resumer> resumer;
    std::optional<std::stop_callback<CancelPoster>> onCancel;
  };

  // Awaitable: ends when `fd` is ready for `kind`; with `cancellable`, ends
  // early with CancellationError when the task is cancelled. Other failures
  // (a descriptor epoll refuses) throw std::system_error.
  struct Wait {
    ReactorLoop& loop;
    int fd;
    ReadyFor kind;
    bool cancellable;
    std::shared_ptr<Operation> operation{};

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume();
  };
  Wait wait(int fd, ReadyFor kind, bool cancellable) { return Wait{*this, fd, kind, cancellable}; }

private:
  struct Entry {
    explicit Entry(asio::io_context& context) : descriptor(context) {}
    asio::posix::stream_descriptor descriptor;
    std::size_t users = 0;
  };

  void start(const std::shared_ptr<Operation>& operation);
  void arm(const std::shared_ptr<Operation>& operation, Entry& entry);
  void cancel(const std::shared_ptr<Operation>& operation);
  void finish(const std::shared_ptr<Operation>& operation, std::error_code result);
  void release(int fd);

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unordered_map<int, std::unique_ptr<Entry>> entries_; // reactor thread only
  std::thread thread_;
};

} // namespace concurrency::detail
