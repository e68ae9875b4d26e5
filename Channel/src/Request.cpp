/*
 * Builds one FUSE request as a header followed by its body parts, numbered from a counter shared
 * by the process. A managed part is a size with a function that fills it, and neighbouring ones
 * share one buffer; an unmanaged part brings its own data and ends the current run. Sizes are
 * added up before any buffer is made, because the header stores the total in 32 bits.
 */
#include "ZVChannel/Request.h"

#include "ZVChannel/fuse_wire.h"

#include "log/FatalError.h"

#include <cstdlib>
#include <limits>

namespace ZVChannel {

Request::Part Request::Part::managed(std::ptrdiff_t byteCount, Initializer initializer) {
  if (byteCount < 0) fatalError("Fatal error");
  Part part;
  part.managed_ = true;
  part.byteCount_ = byteCount;
  part.initializer_ = std::move(initializer);
  return part;
}

Request::Part Request::Part::unmanaged(DiscontiguousData data) {
  Part part;
  part.data_ = std::move(data);
  return part;
}

Request::Part Request::Part::unmanaged(const DiscontiguousData::RegionRef& region) {
  return unmanaged(DiscontiguousData{region});
}

std::ptrdiff_t Request::Part::count() const { return managed_ ? byteCount_ : data_.count(); }

// Reading and advancing happen under one lock, so two threads cannot draw the same number. After
// the highest 64-bit value the count goes on at 1, skipping 0.
std::uint64_t Request::Unique::next() {
  std::lock_guard guard(lock_);
  std::uint64_t current = next_;
  next_ = current == std::numeric_limits<std::uint64_t>::max() ? 1 : current + 1;
  return current;
}

Request::Unique& Request::Unique::shared() {
  static Unique counter;
  return counter;
}

namespace {

// Packs a run of managed parts into one zero-filled buffer, each filled in place.
void appendManagedRun(DiscontiguousData& data, const std::vector<const Request::Part*>& run,
                      std::ptrdiff_t runSize,
                      const std::function<void(const Request::Part&, std::span<std::byte>)>& fill) {
  if (run.empty()) return;
  data.append(runSize, true, [&](std::span<std::byte> bytes) {
    std::size_t at = 0;
    for (const Request::Part* part : run) {
      auto size = static_cast<std::size_t>(part->count());
      fill(*part, bytes.subspan(at, size));
      at += size;
    }
  });
}

} // namespace

Request::Request(std::uint32_t operation, std::uint64_t node, std::uint32_t user,
                 std::uint32_t group, std::uint32_t process, std::vector<Part> parts)
    : unique_(Unique::shared().next()) {
  std::ptrdiff_t bodyLength = 0;
  for (const Part& part : parts)
    if (__builtin_add_overflow(bodyLength, part.count(), &bodyLength)) fatalError("Fatal error");
  std::ptrdiff_t length = 0;
  if (__builtin_add_overflow(bodyLength, static_cast<std::ptrdiff_t>(sizeof(fuse_in_header)),
                             &length) ||
      length > static_cast<std::ptrdiff_t>(std::numeric_limits<std::uint32_t>::max()))
    fatalError("Request of 2^32 bytes or more");

  fuse_in_header header{};
  header.len = static_cast<std::uint32_t>(length);
  header.opcode = operation;
  header.unique = unique_;
  header.nodeid = node;
  header.uid = user;
  header.gid = group;
  header.pid = process;
  // The function refers to the local header, so this part must be filled before the constructor
  // returns.
  Part headerPart = Part::managed(static_cast<std::ptrdiff_t>(sizeof header),
                                  [&header](std::span<std::byte> bytes) {
                                    std::memcpy(bytes.data(), &header, sizeof header);
                                  });

  auto fill = [](const Part& part, std::span<std::byte> bytes) {
    // A part without an initializer keeps the zeros its buffer started with.
    if (part.initializer_) part.initializer_(bytes);
  };
  // The header opens the first run, so managed parts right after it share its buffer. With the
  // 40-byte header and parts of 8 managed, 100 unmanaged and 3 managed bytes, the pieces are 48,
  // 100 and 3, and len is 151.
  std::vector<const Part*> run{&headerPart};
  std::ptrdiff_t runSize = headerPart.count();
  for (const Part& part : parts) {
    if (part.managed_) {
      run.push_back(&part);
      runSize += part.count();
      continue;
    }
    // The pending run has to go out before the unmanaged data, or the parts would change order on
    // the wire.
    appendManagedRun(data_, run, runSize, fill);
    run.clear();
    runSize = 0;
    data_.append(part.data_);
  }
  // Flushes the managed parts at the end; after a final unmanaged part the run is empty and
  // nothing is added.
  appendManagedRun(data_, run, runSize, fill);
}

Request Request::destroy() { return Request(FUSE_DESTROY, FUSE_ROOT_ID, 0, 0, 0); }

Request Request::statfs() { return Request(FUSE_STATFS, FUSE_ROOT_ID, 0, 0, 0); }

} // namespace ZVChannel
