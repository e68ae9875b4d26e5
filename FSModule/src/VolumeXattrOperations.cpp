/*
 * Lists, reads, sets and removes extended attributes by sending FUSE requests over the volume's
 * channel. Each entry point resolves its item and channel, then gives translating() a body to run
 * under the item's exclusive lock, with failures turned into the errors FSKit receives. Listing
 * and reading take two requests, one of size 0 to learn the length and one to fetch that many
 * bytes, both within the same locked section. Setting and removing share a single send.
 */
#include "VolumeOperationSupport.h"

#include "ZVFSModule/RequestExtensions.h"

#include "ZVChannel/fuse_wire.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace ZVFSModule {

using namespace operations;

namespace {

using Constraint = Item::LockStateConstraint;

// The error FSKit receives for a failure of an attribute operation: a file
// system without the operation is ENOTSUP, other POSIX errors keep their
// number, anything else (a channel gone, a short reply) is ENXIO.
fskit::Error translated(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& posix) {
    int code = posix.code().value();
    return fskit::fs_errorForPOSIXError(code == ENOSYS ? ENOTSUP : code);
  } catch (const fskit::Error& platform) {
    // Errors the bodies throw themselves, such as E2BIG from announcedSize(), arrive here and pass
    // through unchanged.
    if (platform.isPOSIX()) return platform.code() == ENOSYS ? fskit::fs_errorForPOSIXError(ENOTSUP) : platform;
    return fskit::fs_errorForPOSIXError(ENXIO);
  } catch (...) {
    return fskit::fs_errorForPOSIXError(ENXIO);
  }
}

// The largest value or name list the volume takes: what it advertises to FSKit.
std::uint64_t maximumSize(const Volume& volume) {
  // The clamp keeps the shift defined and the result within 32 bits. For example, 16 bits give
  // 65535 and 32 bits give 4294967295, while 0 or a negative setting gives 0, which admits only
  // empty values and lists.
  std::int64_t bits = std::clamp<std::int64_t>(volume.maximumXattrSizeInBits(), 0, 32);
  return (std::uint64_t{1} << bits) - 1;
}

// Runs the locked part of an attribute operation, translating its failures.
template <class R, class Body> concurrency::Task<R> translating(ItemRef item, Body body) {
  std::exception_ptr failure;
  // An optional cannot hold void, so a bool takes its place for bodies without a result.
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    auto locked = Item::withLocks({Constraint::exclusive(item)}, std::move(body));
    if constexpr (std::is_void_v<R>) {
      co_await std::move(locked);
      result.emplace(true);
    } else {
      result.emplace(co_await std::move(locked));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Only failures of the lock and the body are translated; what a caller throws before it reaches
  // this function goes to its reply as it is.
  if (failure) throw translated(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The size a first request learned, refused when it is beyond what the volume takes.
std::uint32_t announcedSize(ZVChannel::Reply& reply, const Volume& volume) {
  fuse_getxattr_out out = reply.consume<fuse_getxattr_out>();
  // The limit itself is accepted: with 16 bits, 65535 passes and 65536 is E2BIG. Refusing here
  // means the second request is never sent for an oversized value.
  if (out.size > maximumSize(volume)) throw fskit::fs_errorForPOSIXError(E2BIG);
  return out.size;
}

} // namespace

void Volume::xattrs(fskit::FSItemRef item, fskit::Reply<std::vector<fskit::FSFileNameRef>> reply) {
  bridge(std::move(reply), [self = shared_from_this(),
                            item = std::move(item)]() -> concurrency::Task<std::vector<fskit::FSFileNameRef>> {
    ItemRef target = asLiveItem(item, EIO);
    ChannelRef channel = self->requireChannel();
    // The body captures by reference, which holds because target, channel and self live in this
    // coroutine's frame until the await below has ended.
    auto listing = translating<std::vector<fskit::FSFileNameRef>>(
        target, [&]() -> concurrency::Task<std::vector<fskit::FSFileNameRef>> {
          std::uint64_t node = target->nodeID();
          // Size 0 asks only for the length of the list, which comes back as a fuse_getxattr_out.
          auto sizing = Volume::process(channel, Requests::listxattr(node, 0));
          ZVChannel::Reply sizeReply = co_await std::move(sizing);
          std::uint32_t size = announcedSize(sizeReply, *self);
          std::vector<fskit::FSFileNameRef> names;
          // An item without attributes gets an empty list and no second request. The return also
          // matters because a further request of size 0 would ask for the length again.
          if (size == 0) co_return names;
          auto fetching = Volume::process(channel, Requests::listxattr(node, size));
          ZVChannel::Reply answer = co_await std::move(fetching);
          // The answer is a run of names, each ended by a zero byte: "a\0bc\0" yields "a" and then
          // "bc".
          answer.consumePart(static_cast<std::ptrdiff_t>(size), [&](std::span<const std::byte> bytes) {
            auto start = bytes.begin();
            while (start != bytes.end()) {
              auto end = std::find(start, bytes.end(), std::byte{0});
              // Two zero bytes in a row produce no empty name.
              if (end != start) names.push_back(fskit::FSFileName::withData(fskit::Data(std::span(start, end))));
              // A last name without its zero byte is still taken; stepping past the end in that
              // case would go beyond the span and the loop would not stop.
              start = end == bytes.end() ? end : end + 1;
            }
          });
          co_return names;
        });
    co_return co_await std::move(listing);
  });
}

void Volume::xattr(fskit::FSFileNameRef name, fskit::FSItemRef item, fskit::Reply<fskit::Data> reply) {
  bridge(std::move(reply), [self = shared_from_this(), name = std::move(name),
                            item = std::move(item)]() -> concurrency::Task<fskit::Data> {
    ItemRef target = asLiveItem(item, EIO);
    ChannelRef channel = self->requireChannel();
    auto getting = translating<fskit::Data>(target, [&]() -> concurrency::Task<fskit::Data> {
      std::uint64_t node = target->nodeID();
      auto sizing = Volume::process(channel, Requests::getxattr(node, name, 0));
      ZVChannel::Reply sizeReply = co_await std::move(sizing);
      std::uint32_t size = announcedSize(sizeReply, *self);
      // An empty value is a valid result, returned as empty data without a second request.
      if (size == 0) co_return fskit::Data();
      auto fetching = Volume::process(channel, Requests::getxattr(node, name, size));
      ZVChannel::Reply answer = co_await std::move(fetching);
      co_return answer.consumePart(static_cast<std::ptrdiff_t>(size),
                                   [](std::span<const std::byte> bytes) { return fskit::Data(bytes); });
    });
    co_return co_await std::move(getting);
  });
}

void Volume::setXattr(fskit::FSFileNameRef name, std::optional<fskit::Data> value, fskit::FSItemRef item,
                      fskit::FSSetXattrPolicy policy, fskit::Reply<> reply) {
  bridge(std::move(reply), [self = shared_from_this(), name = std::move(name), value = std::move(value),
                            item = std::move(item), policy]() -> concurrency::Task<void> {
    ItemRef target = asLiveItem(item, EIO);
    ChannelRef channel = self->requireChannel();
    auto setting = translating<void>(target, [&]() -> concurrency::Task<void> {
      std::uint64_t node = target->nodeID();
      // Left empty at first because the two branches build different requests; each branch fills
      // it or throws, so the dereference at the send is valid.
      std::optional<ZVChannel::Request> request;
      // Removal is decided before the value is looked at, so a value passed along with this policy
      // is ignored.
      if (policy == fskit::FSSetXattrPolicy::remove) {
        request.emplace(Requests::removexattr(node, name));
      } else {
        // A missing value is an error, but a present value of length 0 goes on and sets an empty
        // attribute.
        if (!value) throw fskit::fs_errorForPOSIXError(EINVAL);
        // Checked before the request is built, with the same limit that applies to reading.
        if (value->size() > maximumSize(*self)) throw fskit::fs_errorForPOSIXError(E2BIG);
        // A policy other than the two below keeps 0, which neither requires the attribute to exist
        // nor forbids it.
        std::uint32_t flags = 0;
        if (policy == fskit::FSSetXattrPolicy::mustCreate) flags = XATTR_CREATE;
        else if (policy == fskit::FSSetXattrPolicy::mustReplace) flags = XATTR_REPLACE;
        request.emplace(Requests::setxattr(node, name, *value, flags));
      }
      auto sending = Volume::process(channel, std::move(*request));
      co_await std::move(sending);
    });
    co_await std::move(setting);
  });
}

} // namespace ZVFSModule
