/*
 * Carries one FUSE request at a time through an entry's two buffers and puts its reply back into
 * the same memory. begin() opens the service, answer() ends it by committing at once or parking a
 * copy of the reply, and releasePayload() sends a parked one. The state and the hold flag, both
 * changed under lock_, decide which of the two commits, so one request is committed once.
 * returned() must run before the entry goes back to the kernel.
 */
#include "RingEntry.h"

#include "log/Logger.h"

#include <cerrno>
#include <cstring>

namespace fskit::kernel {

namespace {

const oslog::Logger& log() {
  static const oslog::Logger logger("fskit", "kernel");
  return logger;
}

} // namespace

RingEntry::RingEntry(Committer& committer, std::size_t payloadCapacity)
    : committer_(committer), payloadCapacity_(payloadCapacity), header_(std::make_unique<fuse_uring_req_header>()),
      // Not cleared: the kernel writes before anyone reads, and untouched pages cost nothing.
      payload_(std::make_unique_for_overwrite<std::byte[]>(payloadCapacity)) {
  buffers_[0] = {header_.get(), sizeof(fuse_uring_req_header)};
  buffers_[1] = {payload_.get(), payloadCapacity_};
}

fuse_in_header RingEntry::requestHeader() const {
  fuse_in_header header;
  std::memcpy(&header, header_->in_out, sizeof header);
  return header;
}

std::optional<RingEntry::Request> RingEntry::begin() {
  Request request{};
  fuse_uring_ent_in_out ring{};
  request.header = requestHeader();
  std::memcpy(&ring, &header_->ring_ent_in_out, sizeof ring);
  {
    // Set before the sizes are checked, so a request that is refused below can still be answered
    // under its commit id.
    std::lock_guard guard(lock_);
    state_ = State::serving;
    payloadHeld_ = false;
    commitId_ = ring.commit_id;
  }
  // The header's length covers the fixed record and the payload.
  std::size_t length = request.header.len;
  // Also keeps the unsigned subtraction below from wrapping: a 40-byte header, a 40-byte record
  // and 4096 bytes of data give length 4176, hence fixed = 40.
  if (ring.payload_sz > payloadCapacity_ || length < sizeof request.header + ring.payload_sz) return std::nullopt;
  std::size_t fixed = length - sizeof request.header - ring.payload_sz;
  if (fixed > sizeof header_->op_in) return std::nullopt;
  request.fixed = std::as_bytes(std::span(header_->op_in, fixed));
  request.variable = std::span<const std::byte>(payload_.get(), ring.payload_sz);
  return request;
}

bool RingEntry::answer(fuse_out_header out, std::span<const iovec> parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.iov_len;
  if (size > payloadCapacity_) {
    log().error("Answer of {} bytes to request {} does not fit the ring's {}", size, out.unique, payloadCapacity_);
    out.error = -EIO;
    parts = {};
    size = 0;
  }
  out.len = static_cast<std::uint32_t>(sizeof out + size);
  {
    std::lock_guard guard(lock_);
    // The first answer wins; a second one, or one after returned(), changes nothing.
    if (state_ != State::serving) return false;
    state_ = State::answered;
    if (payloadHeld_) {
      // The volume still reads the payload: the answer waits beside it.
      heldOut_ = out;
      // Copied because the caller's parts need not outlive this call.
      heldBytes_.resize(size);
      std::size_t at = 0;
      for (const auto& part : parts) {
        if (part.iov_len != 0) std::memcpy(heldBytes_.data() + at, part.iov_base, part.iov_len);
        at += part.iov_len;
      }
      return true;
    }
  }
  write(out, parts);
  return committer_.commit(*this);
}

void RingEntry::holdPayload() {
  std::lock_guard guard(lock_);
  payloadHeld_ = true;
}

void RingEntry::releasePayload() {
  {
    std::lock_guard guard(lock_);
    payloadHeld_ = false;
    // Not answered yet: answer() will find the hold gone and commit by itself.
    if (state_ != State::answered) return;
  }
  iovec part{heldBytes_.data(), heldBytes_.size()};
  write(heldOut_, std::span(&part, heldBytes_.empty() ? 0 : 1));
  committer_.commit(*this);
}

void RingEntry::returned() {
  std::lock_guard guard(lock_);
  state_ = State::waiting;
  heldBytes_.clear();
}

void RingEntry::write(const fuse_out_header& out, std::span<const iovec> parts) {
  std::memcpy(header_->in_out, &out, sizeof out);
  std::size_t at = 0;
  // Parts are packed back to back: 16 and 100 bytes land at 0 and 16, and payload_sz becomes 116.
  // A part may overlap the buffer, hence memmove.
  for (const auto& part : parts) {
    // A part already in the payload buffer (read straight into it) stays.
    if (part.iov_len != 0 && part.iov_base != payload_.get() + at)
      std::memmove(payload_.get() + at, part.iov_base, part.iov_len);
    at += part.iov_len;
  }
  fuse_uring_ent_in_out ring{};
  ring.commit_id = commitId_;
  ring.payload_sz = static_cast<std::uint32_t>(at);
  std::memcpy(&header_->ring_ent_in_out, &ring, sizeof ring);
}

} // namespace fskit::kernel
