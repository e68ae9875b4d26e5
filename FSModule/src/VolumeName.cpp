/*
 * Renames the volume on the file system first and locally second. The FSKit entry point only
 * bridges its reply to the coroutine, which returns the name it was given.
 */
#include "ZVFSModule/Volume.h"

#include "ZVFSModule/FSKitBridge.h"
#include "ZVFSModule/RequestPartExtensions.h"

#include "ZVChannel/fuse_wire.h"

namespace ZVFSModule {

void Volume::setVolumeName(fskit::FSFileNameRef name, fskit::Reply<fskit::FSFileNameRef> reply) {
  bridge(std::move(reply),
         [self = shared_from_this(), name = std::move(name)]() -> concurrency::Task<fskit::FSFileNameRef> {
           auto renaming = self->setVolumeName(name);
           co_return co_await std::move(renaming);
         });
}

concurrency::Task<fskit::FSFileNameRef> Volume::setVolumeName(fskit::FSFileNameRef name) {
  auto current = requireChannel();
  // The name's bytes as FSKit holds them, then the terminating zero.
  ZVChannel::Request request(FUSE_SETVOLNAME, 0, 0, 0, 0, namePart(name));
  auto processing = process(std::move(current), std::move(request));
  co_await std::move(processing);
  // Reached only after the request succeeded: an exception from the await above leaves the old
  // name in place.
  setName(name);
  co_return name;
}

} // namespace ZVFSModule
