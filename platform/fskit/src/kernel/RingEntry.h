#pragma once

#include "RingRecords.h"

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace fskit::kernel {

// One entry of a ring queue: the two buffers the kernel places a request in
// and takes its answer from. It is with the kernel (waiting for a request),
// or serving the request it holds until that is answered once; the answer is
// handed to the committer, which gives the entry back to the kernel with it.
// A WRITE's data stays in the payload buffer for the volume, so while the
// volume holds it the answer waits beside it and is written in when it lets go.
class RingEntry {
public:
  class Committer {
  public:
    virtual ~Committer() = default;
    // Gives the answered entry back to the kernel; called once per request,
    // from any thread. False when the queue has ended.
    virtual bool commit(RingEntry& entry) = 0;
  };

  // The request the kernel placed, its parts checked against each other and
  // the buffers.
  struct Request {
    fuse_in_header header;
    std::span<const std::byte> fixed;    // the operation's record (op_in)
    std::span<const std::byte> variable; // names, values, a WRITE's data (payload)
  };

  RingEntry(Committer& committer, std::size_t payloadCapacity);
  RingEntry(const RingEntry&) = delete;
  RingEntry& operator=(const RingEntry&) = delete;

  // The two iovecs the kernel is given for this entry.
  const iovec* buffers() const noexcept { return buffers_; }
  fuse_uring_req_header& header() noexcept { return *header_; }
  std::span<std::byte> payload() noexcept { return {payload_.get(), payloadCapacity_}; }

  // Takes the request the kernel has just placed; null when its sizes do
  // not add up (its header is still read, to answer it).
  std::optional<Request> begin();
  fuse_in_header requestHeader() const;
  // The payload goes to the volume as it is: the answer waits until
  // releasePayload().
  void holdPayload();
  std::uint64_t commitId() const noexcept { return commitId_; }

  // Writes the answer of the request in service and commits it, or keeps it
  // until the payload is let go. An answer that does not fit the payload
  // buffer becomes EIO. False when the entry holds no unanswered request or
  // the commit did not reach the queue.
  bool answer(fuse_out_header out, std::span<const iovec> parts);
  // The volume let go of the payload.
  void releasePayload();
  // Back with the kernel, waiting for the next request.
  void returned();

private:
  enum class State { waiting, serving, answered };
  void write(const fuse_out_header& out, std::span<const iovec> parts);

  Committer& committer_;
  const std::size_t payloadCapacity_;
  std::unique_ptr<fuse_uring_req_header> header_;
  std::unique_ptr<std::byte[]> payload_;
  iovec buffers_[2];

  std::mutex lock_;
  State state_ = State::waiting;
  bool payloadHeld_ = false;
  std::uint64_t commitId_ = 0;
  // An answer that waits for the payload: its header and bytes.
  fuse_out_header heldOut_{};
  std::vector<std::byte> heldBytes_;
};

} // namespace fskit::kernel
