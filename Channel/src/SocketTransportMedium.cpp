#include "ZVChannel/SocketTransportMedium.h"

#include "ZVChannel/fuse_wire.h"

#include "BodyBufferCache.h"

#include "concurrency/Continuation.h"
#include "concurrency/Reactor.h"
#include "concurrency/Spawn.h"
#include "concurrency/ThreadPool.h"
#include "log/Logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ZVChannel {

namespace {

const oslog::Logger& channelLog() {
  static const oslog::Logger log(std::string(oslog::kSubsystem), "channel");
  return log;
}

std::system_error posixError(int code) { return std::system_error(code, std::generic_category()); }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<std::byte, FreeDeleter>;

DiscontiguousData::RegionRef adopt(MallocBuffer buffer, std::size_t size) {
  auto region = std::make_shared<DiscontiguousData::Buffer>(
      buffer.get(), size, [](void* base, std::size_t) { std::free(base); });
  buffer.release();
  return region;
}

} // namespace

struct SocketTransportMedium::Core {
  Core(int socket, std::uint32_t maximumMessageLength)
      : socket(socket), maximumMessageLength(maximumMessageLength) {}

  enum class Outcome { complete, stopped, failed };

  const int socket;
  const std::uint32_t maximumMessageLength;

  ~Core() {
    // Nobody closed it: a medium released while a write was still on its way.
    if (!socketClosed) ::close(socket);
  }

  std::atomic<bool> deactivating{false};

  // The write lane: held by one writer for one whole message, handed on in
  // order. Its holder alone touches socketClosed and writes to the socket, so
  // no thread ever blocks on it; a writer waiting for room holds the lane but
  // no thread.
  std::mutex laneLock;
  bool laneBusy = false;
  std::deque<concurrency::Continuation<void>> laneWaiters;
  bool socketClosed = false;

  std::mutex lock; // guards the reader's life
  std::thread reader;
  bool readerRunning = false;
  std::vector<concurrency::Continuation<void>> readerExit; // deactivations waiting for the reader
  ReadHandler handler;
  BodyPlacer placer; // set before the reader starts, then read by it alone

  // Shutting the socket down wakes a reader blocked inside a message (it sees
  // end of stream) and any writer blocked on a full buffer (EPIPE).
  void requestStop() {
    if (deactivating.exchange(true)) return;
    endConnection();
  }

  // Ends the connection for both directions; the peer sees end of stream and
  // our own blocked writers fail instead of resuming out of frame.
  void endConnection() { ::shutdown(socket, SHUT_RDWR); }

  // Waits until the socket is ready for `events`; only needed when the
  // descriptor was handed over in non-blocking mode.
  void await(short events) {
    pollfd fd{socket, events, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
  }

  // Fills size bytes; end of stream is EBADMSG, or a stop once deactivating.
  Outcome readFully(std::byte* into, std::size_t size, int& error) {
    std::size_t have = 0;
    while (have < size) {
      ssize_t n = ::recv(socket, into + have, size - have, MSG_WAITALL);
      if (n > 0) {
        have += static_cast<std::size_t>(n);
        continue;
      }
      if (auto end = afterEmptyReceive(n, error)) return *end;
    }
    return Outcome::complete;
  }

  // What a recv that brought nothing means: none (interrupted, or nothing
  // there yet: receive again), a stop once deactivating, or a failure (end
  // of stream is EBADMSG).
  std::optional<Outcome> afterEmptyReceive(ssize_t n, int& error) {
    if (deactivating.load()) return Outcome::stopped;
    if (n == 0) {
      error = EBADMSG;
      return Outcome::failed;
    }
    if (errno == EINTR) return std::nullopt;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      await(POLLIN);
      return std::nullopt;
    }
    error = errno;
    return Outcome::failed;
  }

  // What the reader has received ahead of the message it frames: one recv
  // usually brings a whole small reply, header and body, and sometimes the
  // next ones. Only the reader thread touches it.
  static constexpr std::size_t kStagingSize = 8192;
  std::unique_ptr<std::byte[]> staging = std::make_unique<std::byte[]>(kStagingSize);
  std::size_t stagedFrom = 0;
  std::size_t stagedTo = 0;

  // Storage of large bodies, kept from one reply to the next.
  const std::shared_ptr<BodyBufferCache> bodies = BodyBufferCache::make();

  // A large body received into its destination is moved from the socket into a pipe by
  // reference (splice), and a pool thread copies it out of the pipe and delivers the
  // message: the one reader thread of the connection only moves page references, so the
  // copies of several large replies run side by side instead of one after another on it.
  static constexpr std::size_t kDeferredCopyMinimum = 256 * 1024;
  static constexpr int kPipeCapacity = 1 << 20;
  static constexpr std::size_t kMaximumPipes = 8;
  struct Pipe {
    support::UniqueFd readEnd;
    support::UniqueFd writeEnd;
  };
  std::mutex pipesLock;
  std::vector<Pipe> idlePipes;
  std::size_t pipesMade = 0;
  bool pipesUnavailable = false; // the system gave no pipe of the capacity: copy on the reader

  // The part of the message just read that a pool thread still has to copy out of a pipe.
  struct PendingCopy {
    Pipe pipe;
    std::byte* into = nullptr;
    std::size_t length = 0;
  };
  std::optional<PendingCopy> pendingCopy; // reader thread only

  // Messages are delivered one at a time, by the reader or by a pool thread.
  std::mutex deliveryLock;
  // Copies handed to the pool and not yet delivered; the reader waits for them before it
  // delivers a failure or ends, so that nothing is delivered after either.
  std::mutex deferredLock;
  std::condition_variable deferredDone;
  std::size_t deferred = 0;

  std::optional<Pipe> takePipe() {
    std::lock_guard guard(pipesLock);
    if (!idlePipes.empty()) {
      Pipe pipe = std::move(idlePipes.back());
      idlePipes.pop_back();
      return pipe;
    }
    if (pipesUnavailable || pipesMade >= kMaximumPipes) return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    Pipe pipe{support::UniqueFd(ends[0]), support::UniqueFd(ends[1])};
    // A whole body must fit without a reader on the other side. Past the system's limit
    // (fs.pipe-max-size, a user's pipe pages) there is none of that size: copy on the reader.
    if (::fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, kPipeCapacity) < kPipeCapacity) {
      pipesUnavailable = true;
      return std::nullopt;
    }
    ++pipesMade;
    return pipe;
  }

  // Only an empty pipe goes back; one given up on mid-body is closed.
  void returnPipe(Pipe pipe) {
    std::lock_guard guard(pipesLock);
    idlePipes.push_back(std::move(pipe));
  }

  // Copies what the pipe holds into `into`; false if it held less than `length`.
  static bool drainPipe(const Pipe& pipe, std::byte* into, std::size_t length) {
    std::size_t have = 0;
    while (have < length) {
      ssize_t n = ::read(pipe.readEnd.get(), into + have, length - have);
      if (n > 0) {
        have += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }

  // Moves `size` bytes of the stream into the pipe by reference. Should the pipe fill up
  // (more pieces than it has slots), the reader copies what it holds into `into` and goes
  // on; `copied` counts those bytes, which lie at the start of `into`.
  Outcome spliceBody(Pipe& pipe, std::byte* into, std::size_t size, std::size_t& copied, int& error) {
    std::size_t moved = 0;
    std::size_t inPipe = 0;
    copied = 0;
    while (moved < size) {
      ssize_t n = ::splice(socket, nullptr, pipe.writeEnd.get(), nullptr, size - moved,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        moved += static_cast<std::size_t>(n);
        inPipe += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (auto end = afterEmptyReceive(n, error)) return *end;
        continue;
      }
      if (errno == EINTR) continue;
      if (deactivating.load()) return Outcome::stopped;
      pollfd room{pipe.writeEnd.get(), POLLOUT, 0};
      if (::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT)) {
        await(POLLIN); // the socket is what has nothing yet
        continue;
      }
      if (!drainPipe(pipe, into + copied, inPipe)) {
        error = EIO;
        return Outcome::failed;
      }
      copied += inPipe;
      inPipe = 0;
    }
    return Outcome::complete;
  }

  // Receives whatever is there, into the staging buffer; end of stream is
  // EBADMSG, or a stop once deactivating.
  Outcome stageSome(int& error) {
    if (stagedFrom == stagedTo) stagedFrom = stagedTo = 0;
    for (;;) {
      ssize_t n = ::recv(socket, staging.get() + stagedTo, kStagingSize - stagedTo, 0);
      if (n > 0) {
        stagedTo += static_cast<std::size_t>(n);
        return Outcome::complete;
      }
      if (auto end = afterEmptyReceive(n, error)) return *end;
    }
  }

  // Whether more of the stream is already here: staged, or in the socket.
  bool moreWaiting() const {
    if (stagedTo > stagedFrom) return true;
    int queued = 0;
    return ::ioctl(socket, FIONREAD, &queued) == 0 && queued > 0;
  }

  // Whether more than the rest of this body is already here: other replies queue behind the
  // reader, and handing the copy on lets them through sooner. A lone reply gains nothing
  // from the hand-off (a wake-up of a pool thread), so it is received here as before.
  bool othersWaitBehind(std::size_t bodyLength) const {
    const std::size_t staged = std::min(bodyLength, stagedTo - stagedFrom);
    if (stagedTo - stagedFrom > staged) return true;
    int queued = 0;
    return ::ioctl(socket, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) > bodyLength - staged;
  }

  // Fills size bytes from what is staged, then straight from the socket, so a
  // large body is copied once, by the kernel.
  Outcome takeFully(std::byte* into, std::size_t size, int& error) {
    const std::size_t staged = std::min(size, stagedTo - stagedFrom);
    std::memcpy(into, staging.get() + stagedFrom, staged);
    stagedFrom += staged;
    if (staged == size) return Outcome::complete;
    // The rest fits the staging buffer: one recv may bring it and what follows.
    if (size - staged <= kStagingSize / 2) {
      std::size_t have = staged;
      while (have < size) {
        if (Outcome o = stageSome(error); o != Outcome::complete) return o;
        const std::size_t more = std::min(size - have, stagedTo - stagedFrom);
        std::memcpy(into + have, staging.get() + stagedFrom, more);
        stagedFrom += more;
        have += more;
      }
      return Outcome::complete;
    }
    return readFully(into + staged, size - staged, error);
  }

  // Reads and drops size bytes, through the staging buffer.
  Outcome skip(std::size_t size, int& error) {
    while (size > 0) {
      if (stagedFrom == stagedTo)
        if (Outcome o = stageSome(error); o != Outcome::complete) return o;
      const std::size_t dropped = std::min(size, stagedTo - stagedFrom);
      stagedFrom += dropped;
      size -= dropped;
    }
    return Outcome::complete;
  }

  Outcome readMessage(DiscontiguousData& message, int& error) {
    // Compacted so that a header always fits behind what is staged.
    if (kStagingSize - stagedFrom < sizeof(fuse_out_header)) {
      std::memmove(staging.get(), staging.get() + stagedFrom, stagedTo - stagedFrom);
      stagedTo -= stagedFrom;
      stagedFrom = 0;
    }
    while (stagedTo - stagedFrom < sizeof(fuse_out_header))
      if (Outcome o = stageSome(error); o != Outcome::complete) return o;
    MallocBuffer header(static_cast<std::byte*>(std::malloc(sizeof(fuse_out_header))));
    if (!header) {
      error = ENOMEM;
      return Outcome::failed;
    }
    if (Outcome o = takeFully(header.get(), sizeof(fuse_out_header), error); o != Outcome::complete) return o;
    std::uint32_t length;
    std::memcpy(&length, header.get(), sizeof length);
    // Checked before anything is allocated: a lying peer gets no memory.
    if (length < sizeof(fuse_out_header)) {
      error = EBADMSG;
      return Outcome::failed;
    }
    std::size_t bodyLength = length - sizeof(fuse_out_header);
    if (length > maximumMessageLength) {
      // Too long to keep, but still in frame: skip its body and hand on the
      // header alone, so whoever waits for it can fail and the rest goes on.
      if (Outcome o = skip(bodyLength, error); o != Outcome::complete) return o;
      message = DiscontiguousData{adopt(std::move(header), sizeof(fuse_out_header))};
      return Outcome::complete;
    }
    if (bodyLength > 0 && placer) {
      fuse_out_header record;
      std::memcpy(&record, header.get(), sizeof record);
      if (std::optional<BodyDestination> destination = placer(record)) {
        if (destination->bytes.size() < bodyLength) fatalError("body destination shorter than the body");
        std::byte* into = destination->bytes.data();
        // Given up on (stop, failure): the destination goes back to its owner
        // as this frame ends, before anything is delivered.
        std::optional<Pipe> pipe;
        if (bodyLength >= kDeferredCopyMinimum && othersWaitBehind(bodyLength)) pipe = takePipe();
        if (pipe) {
          const std::size_t staged = std::min(bodyLength, stagedTo - stagedFrom);
          std::memcpy(into, staging.get() + stagedFrom, staged);
          stagedFrom += staged;
          std::size_t copied = 0;
          if (Outcome o = spliceBody(*pipe, into + staged, bodyLength - staged, copied, error); o != Outcome::complete)
            return o;
          const std::size_t done = staged + copied;
          if (done < bodyLength)
            pendingCopy.emplace(PendingCopy{std::move(*pipe), into + done, bodyLength - done});
          else
            returnPipe(std::move(*pipe));
        } else if (Outcome o = takeFully(into, bodyLength, error); o != Outcome::complete) {
          return o;
        }
        message = DiscontiguousData{adopt(std::move(header), sizeof(fuse_out_header))};
        message.append(std::make_shared<DiscontiguousData::Buffer>(
            into, bodyLength, [owner = std::move(destination->owner)](void*, std::size_t) {}));
        return Outcome::complete;
      }
    }
    BodyBufferCache::Block body;
    if (bodyLength > 0) {
      body = bodies->take(bodyLength);
      if (!body) {
        error = ENOMEM;
        return Outcome::failed;
      }
      if (Outcome o = takeFully(body.data(), bodyLength, error); o != Outcome::complete) return o;
    }
    message = DiscontiguousData{adopt(std::move(header), sizeof(fuse_out_header))};
    if (body) message.append(std::move(body).intoRegion(bodyLength));
    return Outcome::complete;
  }

  void deliver(ReadResult result) {
    std::lock_guard guard(deliveryLock);
    handler(std::move(result));
  }

  // Waits until every copy handed to the pool has been delivered (or dropped).
  void awaitDeferred() {
    std::unique_lock guard(deferredLock);
    deferredDone.wait(guard, [this] { return deferred == 0; });
  }

  // On a pool thread: the rest of the body out of its pipe, then the message on to the
  // handler. The bytes are all in the pipe already, so this never waits for the peer.
  static void finishDeferred(const std::shared_ptr<Core>& core, DiscontiguousData message, PendingCopy copy) {
    const bool copiedWhole = drainPipe(copy.pipe, copy.into, copy.length);
    if (copiedWhole) {
      core->returnPipe(std::move(copy.pipe));
      concurrency::ThreadPool::CarryOver resumed;
      core->deliver(ReadResult::success(std::move(message)));
      resumed.run();
    } else {
      // Cannot happen with the bytes counted in; should it, the connection is over and
      // the request fails as the reader ends.
      core->endConnection();
      message = DiscontiguousData{};
    }
    std::lock_guard guard(core->deferredLock);
    if (--core->deferred == 0) core->deferredDone.notify_all();
  }

  static void readLoop(std::shared_ptr<Core> core) {
    pthread_setname_np(pthread_self(), "sockettransport");
    while (!core->deactivating.load()) {
      DiscontiguousData message;
      int error = 0;
      Outcome outcome = core->readMessage(message, error);
      if (outcome == Outcome::stopped) break;
      if (outcome == Outcome::failed) {
        // Never resume reading out of frame: the connection is over.
        core->endConnection();
        core->awaitDeferred();
        core->deliver(ReadResult::failure(std::make_exception_ptr(posixError(error))));
        break;
      }
      if (core->pendingCopy) {
        {
          std::lock_guard guard(core->deferredLock);
          ++core->deferred;
        }
        auto copy = std::make_shared<PendingCopy>(std::move(*core->pendingCopy));
        core->pendingCopy.reset();
        concurrency::ThreadPool::global().enqueue([core, message = std::move(message), copy]() mutable {
          finishDeferred(core, std::move(message), std::move(*copy));
        });
        continue;
      }
      // The task a reply makes ready continues here, before the next read,
      // instead of waking a pool thread for it; but not while more replies
      // wait behind it: a large reply's continuation (its bytes on to the
      // kernel) would hold them all up, so it goes to the pool.
      const bool large = message.count() >= static_cast<std::ptrdiff_t>(BodyBufferCache::kSmallest);
      concurrency::ThreadPool::CarryOver resumed;
      core->deliver(ReadResult::success(std::move(message)));
      if (!(large && core->moreWaiting())) resumed.run();
    }
    core->awaitDeferred();
    std::vector<concurrency::Continuation<void>> waiters;
    {
      std::lock_guard guard(core->lock);
      core->readerRunning = false;
      waiters.swap(core->readerExit);
    }
    for (auto& waiter : waiters) waiter.resume();
  }

  // Takes the lane at once when it is free (true), else queues for it.
  bool tryTakeLane(concurrency::Continuation<void>& turn) {
    std::lock_guard guard(laneLock);
    if (!laneBusy) {
      laneBusy = true;
      return true;
    }
    laneWaiters.push_back(turn);
    return false;
  }

  void releaseLane() {
    std::optional<concurrency::Continuation<void>> next;
    {
      std::lock_guard guard(laneLock);
      if (laneWaiters.empty()) {
        laneBusy = false;
        return;
      }
      next.emplace(std::move(laneWaiters.front()));
      laneWaiters.pop_front();
    }
    next->resume();
  }

  // Sends what the socket takes now, without blocking. True once all of
  // vector[index..] is out, false when the socket is full.
  bool sendSome(std::vector<iovec>& vector, std::size_t& index) {
    while (index < vector.size()) {
      msghdr header{};
      header.msg_iov = vector.data() + index;
      header.msg_iovlen = std::min<std::size_t>(vector.size() - index, IOV_MAX);
      ssize_t sent = ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        int error = errno;
        // Part of a message may be out: the stream cannot go on in frame.
        endConnection();
        throw posixError(error);
      }
      auto left = static_cast<std::size_t>(sent);
      while (index < vector.size() && left >= vector[index].iov_len) {
        left -= vector[index].iov_len;
        ++index;
      }
      if (left > 0) {
        vector[index].iov_base = static_cast<std::byte*>(vector[index].iov_base) + left;
        vector[index].iov_len -= left;
      }
    }
    return true;
  }

  // Waits for room without holding a thread. The wait runs in a task of its
  // own: cancelling the writer must not stop it inside a half-sent message.
  static concurrency::Task<void> awaitRoom(int socket) {
    auto waiting = concurrency::spawnDetached([socket]() -> concurrency::Task<void> {
      auto writable = concurrency::waitWritable(socket);
      co_await std::move(writable);
    });
    auto ended = waiting.value();
    co_await std::move(ended);
  }

  // Writes one message holding the lane. Shutting the socket down (deactivation)
  // wakes a writer waiting for a peer that stopped reading; it then fails.
  static concurrency::Task<void> writeMessage(std::shared_ptr<Core> core, DiscontiguousData message) {
    concurrency::Continuation<void> turn;
    if (!core->tryTakeLane(turn)) co_await turn;
    std::exception_ptr failure;
    try {
      if (core->socketClosed) throw posixError(EBADF);
      std::vector<iovec> vector;
      vector.reserve(message.regions().size());
      for (const auto& region : message.regions()) {
        auto bytes = region->bytes();
        vector.push_back(iovec{const_cast<std::byte*>(bytes.data()), bytes.size()});
      }
      std::size_t index = 0;
      while (!core->sendSome(vector, index)) {
        if (core->deactivating.load()) {
          core->endConnection();
          throw posixError(EPIPE);
        }
        auto room = awaitRoom(core->socket);
        co_await std::move(room);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    core->releaseLane();
    if (failure) std::rethrow_exception(failure);
  }

  // Closes the socket once, holding the lane so no writer is using it; later
  // calls fail with EBADF as a second close would.
  static concurrency::Task<void> closeSocket(std::shared_ptr<Core> core) {
    concurrency::Continuation<void> turn;
    if (!core->tryTakeLane(turn)) co_await turn;
    int error = 0;
    if (core->socketClosed) {
      error = EBADF;
    } else {
      core->socketClosed = true;
      if (::close(core->socket) != 0 && errno != EINTR) error = errno;
    }
    core->releaseLane();
    if (error != 0) throw posixError(error);
  }

  // The destructor's close: now if no writer holds the lane, else by the last
  // owner of the core (writers fail fast once the socket is shut down).
  void closeSocketIfIdle() {
    std::lock_guard guard(laneLock);
    if (laneBusy || socketClosed) return;
    socketClosed = true;
    ::close(socket);
  }

  // Stops the reader thread; joins it unless called on that very thread.
  void stopReader() {
    requestStop();
    std::thread thread;
    {
      std::lock_guard guard(lock);
      thread = std::move(reader);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
};

SocketTransportMedium::SocketTransportMedium(support::UniqueFd socket, std::uint32_t maximumMessageLength)
    : core_(std::make_shared<Core>(socket.release(), maximumMessageLength)) {
  // Room for a whole large message each way, so it does not pass in pieces
  // with a wake-up of both ends for each; beyond the system's limit only
  // with privilege.
  constexpr int bufferBytes = 4 << 20;
  for (auto [forced, plain] : {std::pair{SO_SNDBUFFORCE, SO_SNDBUF}, std::pair{SO_RCVBUFFORCE, SO_RCVBUF}}) {
    int size = bufferBytes;
    if (::setsockopt(core_->socket, SOL_SOCKET, forced, &size, sizeof size) != 0)
      ::setsockopt(core_->socket, SOL_SOCKET, plain, &size, sizeof size);
  }
}

SocketTransportMedium::~SocketTransportMedium() {
  core_->stopReader();
  core_->closeSocketIfIdle();
}

void SocketTransportMedium::activate(ReadHandler readHandler) { activate(std::move(readHandler), {}); }

void SocketTransportMedium::activate(ReadHandler readHandler, BodyPlacer placer) {
  std::lock_guard guard(core_->lock);
  if (core_->readerRunning || core_->reader.joinable() || core_->deactivating.load())
    fatalError("SocketTransportMedium activated twice");
  core_->handler = std::move(readHandler);
  core_->placer = std::move(placer);
  core_->readerRunning = true;
  core_->reader = std::thread(&Core::readLoop, core_);
}

concurrency::Task<void> SocketTransportMedium::write(DiscontiguousData message) {
  return Core::writeMessage(core_, std::move(message));
}

concurrency::Task<void> SocketTransportMedium::deactivate() {
  std::shared_ptr<Core> core = core_;
  core->requestStop();
  concurrency::Continuation<void> exited;
  bool running;
  {
    std::lock_guard guard(core->lock);
    running = core->readerRunning;
    if (running) core->readerExit.push_back(exited);
  }
  if (running) co_await exited;
  core->stopReader();
  auto closing = Core::closeSocket(core);
  co_await std::move(closing);
  channelLog().info("socket closed");
}

} // namespace ZVChannel
