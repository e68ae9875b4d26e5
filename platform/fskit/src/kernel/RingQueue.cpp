#include "RingQueue.h"

#include "log/FatalError.h"
#include "log/Logger.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fskit::kernel {

namespace {

const oslog::Logger& log() {
  static const oslog::Logger logger("fskit", "kernel");
  return logger;
}

// The user data of the wake-up read; entries are tagged with their address.
constexpr std::uint64_t wakeTag = 1;

// The errors an entry completes with once the connection has ended.
bool connectionEnded(int error) {
  return error == ENOTCONN || error == ECONNABORTED || error == ENODEV || error == ECANCELED;
}

} // namespace

RingQueue::RingQueue(unsigned qid, int device, std::size_t entries, std::size_t payloadCapacity)
    : qid_(qid), device_(device), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (std::size_t i = 0; i < entries; ++i) entries_.push_back(std::make_unique<RingEntry>(*this, payloadCapacity));
}

RingQueue::~RingQueue() { close(); }

void RingQueue::run(std::shared_ptr<RingQueue> self, const Serve& serve, std::function<void(int)> started) {
  pthread_setname_np(pthread_self(), "fskit.ring");
  self->thread_.store(std::this_thread::get_id());
  int error = self->setUp();
  started(error);
  if (error == 0) self->serveLoop(self, serve);
  self->flush();
  // From here on an answer on any thread (even one that gets this thread's
  // id again) takes the locked way and finds the queue closed.
  self->thread_.store(std::thread::id{});
  self->close();
}

int RingQueue::setUp() {
  if (!wake_) return errno;
  // On the CPU whose requests the kernel queues here, a request is answered
  // where it was asked. A CPU this process may not use keeps its thread
  // unpinned; none of its requests can come while it is out of reach.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(qid_, &cpus);
  if (int error = pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus); error != 0)
    log().debug("Ring queue {} runs unpinned: {}", qid_, std::strerror(error));

  // The command needs the big SQE. One submitter, whose task work runs only
  // when it waits: the request lands while this thread is in the kernel anyway.
  io_uring_params params{};
  params.flags = IORING_SETUP_SQE128 | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  auto depth = static_cast<unsigned>(entries_.size() + 1);
  int result = io_uring_queue_init_params(depth, &ring_, &params);
  if (result == -EINVAL) {
    params = {};
    params.flags = IORING_SETUP_SQE128;
    result = io_uring_queue_init_params(depth, &ring_, &params);
  }
  if (result < 0) return -result;
  ringOpen_ = true;

  for (auto& entry : entries_) submit(*entry, FUSE_IO_URING_CMD_REGISTER);
  armWake();
  result = io_uring_submit(&ring_);
  if (result < 0) return -result;
  // A refused registration completes at once; an accepted one waits for a
  // request, and one that already holds a request is served first thing.
  io_uring_cqe* cqe = nullptr;
  int refused = 0;
  while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
    int error = cqe->res;
    std::uint64_t tag = cqe->user_data;
    io_uring_cqe_seen(&ring_, cqe);
    if (tag == wakeTag) armWake();
    else if (error < 0 && refused == 0) refused = -error;
    else if (error >= 0) early_.push_back(reinterpret_cast<RingEntry*>(tag));
  }
  return refused;
}

io_uring_sqe* RingQueue::nextSqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (!sqe) {
    // Each entry and the wake-up read take one slot between two submissions
    // at most, and the ring has one for each: flush and retry.
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  if (!sqe) fatalError("A ring queue has no free submission slot");
  return sqe;
}

void RingQueue::submit(RingEntry& entry, std::uint32_t command) {
  io_uring_sqe* sqe = nextSqe();
  // 128 bytes: the command area follows the plain SQE.
  std::memset(sqe, 0, 2 * sizeof(io_uring_sqe));
  sqe->opcode = IORING_OP_URING_CMD;
  sqe->fd = device_;
  sqe->cmd_op = command;
  sqe->addr = reinterpret_cast<std::uint64_t>(entry.buffers());
  sqe->len = 2;
  fuse_uring_cmd_req request{};
  request.commit_id = command == FUSE_IO_URING_CMD_COMMIT_AND_FETCH ? entry.commitId() : 0;
  request.qid = static_cast<std::uint16_t>(qid_);
  std::memcpy(sqe->cmd, &request, sizeof request);
  io_uring_sqe_set_data64(sqe, reinterpret_cast<std::uint64_t>(&entry));
}

void RingQueue::armWake() {
  io_uring_sqe* sqe = nextSqe();
  io_uring_prep_read(sqe, wake_.get(), &wakeValue_, sizeof wakeValue_, 0);
  io_uring_sqe_set_data64(sqe, wakeTag);
}

void RingQueue::serveLoop(const std::shared_ptr<RingQueue>& self, const Serve& serve) {
  std::size_t ended = 0;
  std::vector<RingEntry*> ready;
  for (RingEntry* entry : early_) serve(std::shared_ptr<RingEntry>(self, entry));
  early_.clear();
  while (!stopping_.load(std::memory_order_acquire) && ended < entries_.size()) {
    for (RingEntry* entry : local_) {
      entry->returned();
      submit(*entry, FUSE_IO_URING_CMD_COMMIT_AND_FETCH);
    }
    local_.clear();
    int result = io_uring_submit_and_wait(&ring_, 1);
    if (result < 0 && result != -EINTR && result != -EAGAIN && result != -EBUSY) {
      log().error("Ring queue {} failed: {}", qid_, std::strerror(-result));
      break;
    }
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      ++seen;
      int error = cqe->res;
      std::uint64_t tag = cqe->user_data;
      if (tag == wakeTag) {
        if (error < 0 && error != -EINTR && error != -EAGAIN) {
          log().error("Ring queue {} cannot wait for answers: {}", qid_, std::strerror(-error));
          stopping_.store(true);
          continue;
        }
        {
          std::lock_guard guard(lock_);
          ready.swap(ready_);
        }
        for (RingEntry* entry : ready) local_.push_back(entry);
        ready.clear();
        armWake();
        continue;
      }
      auto* entry = reinterpret_cast<RingEntry*>(tag);
      if (error < 0) {
        // The entry is no longer with the kernel.
        if (!connectionEnded(-error)) log().error("Ring entry of queue {} failed: {}", qid_, std::strerror(-error));
        ++ended;
        continue;
      }
      serve(std::shared_ptr<RingEntry>(self, entry));
    }
    io_uring_cq_advance(&ring_, seen);
  }
}

bool RingQueue::commit(RingEntry& entry) {
  if (std::this_thread::get_id() == thread_.load(std::memory_order_relaxed)) {
    local_.push_back(&entry);
    return true;
  }
  bool first;
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    first = ready_.empty();
    ready_.push_back(&entry);
  }
  std::uint64_t one = 1;
  if (first && ::write(wake_.get(), &one, sizeof one) != sizeof one)
    log().error("Cannot wake ring queue {}: {}", qid_, std::strerror(errno));
  return true;
}

void RingQueue::stop() {
  stopping_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
}

void RingQueue::flush() {
  // Answers given before the stop still reach the kernel, so their callers
  // hear them; later ones find the queue closed.
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    for (RingEntry* entry : ready_) local_.push_back(entry);
    ready_.clear();
  }
  if (!ringOpen_ || local_.empty()) return;
  for (RingEntry* entry : local_) {
    entry->returned();
    submit(*entry, FUSE_IO_URING_CMD_COMMIT_AND_FETCH);
  }
  local_.clear();
  io_uring_submit(&ring_);
}

void RingQueue::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    ready_.clear();
  }
  local_.clear();
  // Entries still with the kernel are cancelled with the ring.
  if (ringOpen_) io_uring_queue_exit(&ring_);
  ringOpen_ = false;
}

} // namespace fskit::kernel
