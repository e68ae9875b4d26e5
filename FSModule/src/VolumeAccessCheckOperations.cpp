/*
 * Asks the file system whether an item may be used with the rights FSKit names. The rights are
 * folded into a FUSE ACCESS mask, one request carries it while the item is locked exclusively, and
 * its outcome becomes true, false or a POSIX error. An answer of false is a successful reply,
 * while an error fails the call.
 */
#include "VolumeOperationSupport.h"

#include "ZVFSModule/RequestExtensions.h"

#include "ZVChannel/fuse_wire.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace ZVFSModule {

using namespace operations;

namespace {

// FSKit rights that need read, write or execute permission.
constexpr fskit::FSAccessMask kReadRights = fskit::FSAccess::readData | fskit::FSAccess::readAttributes |
                                            fskit::FSAccess::readXattr | fskit::FSAccess::readSecurity;
constexpr fskit::FSAccessMask kWriteRights = fskit::FSAccess::writeData | fskit::FSAccess::deleteItem |
                                             fskit::FSAccess::appendData | fskit::FSAccess::deleteChild |
                                             fskit::FSAccess::writeAttributes | fskit::FSAccess::writeXattr |
                                             fskit::FSAccess::writeSecurity;
constexpr fskit::FSAccessMask kExecuteRights = fskit::FSAccess::execute;
// The rights that also travel as themselves, eight bits higher.
constexpr fskit::FSAccessMask kExtendedRights = fskit::FSAccess::readData | 0x3FFCu;

// The FUSE ACCESS mask of the FSKit rights asked for.
std::uint32_t accessMask(fskit::FSAccessMask access, bool extendedAccess) {
  std::uint32_t mask = 0;
  if (access & kReadRights) mask |= R_OK;
  if (access & kWriteRights) mask |= W_OK;
  if (access & kExecuteRights) mask |= X_OK;
  // The lowest bit of 0x3FFC, 0x4, becomes 0x400, clear of R_OK, W_OK and X_OK in the low three
  // bits. The final AND drops whatever the extended mask does not define.
  if (extendedAccess) mask |= static_cast<std::uint32_t>((access & kExtendedRights) << 8) & FUSE_ACCESS_EXTENDED_MASK;
  return mask;
}

} // namespace

void Volume::checkAccess(fskit::FSItemRef item, fskit::FSAccessMask access, fskit::Reply<bool> reply) {
  log().debug("checkAccess() has been called");
  bridge(std::move(reply), [self = shared_from_this(), item = std::move(item), access]() -> concurrency::Task<bool> {
    ItemRef target = asLiveItem(item, EIO);
    ChannelRef channel = self->requireChannel();
    auto locked = Item::withLocks({Item::LockStateConstraint::exclusive(target)}, [&]() -> concurrency::Task<bool> {
      std::uint32_t mask = accessMask(access, !self->isExtendedAccessInhibited());
      std::optional<int> refused;
      try {
        auto checking = Volume::process(channel, Requests::access(target->nodeID(), mask));
        co_await std::move(checking);
      } catch (const std::system_error& posix) {
        // Only the number is kept; an exception of another type passes straight on to the awaiting
        // coroutine.
        refused = posix.code().value();
      }
      if (!refused) co_return true;
      // EACCES, ETXTBSY and EROFS are answers to the question asked, so they give false. Any other
      // number means the check itself failed.
      switch (*refused) {
      case EACCES:
      case ETXTBSY:
      case EROFS: co_return false;
      // The file system does not implement ACCESS, which FSKit is told as ENOTSUP.
      case ENOSYS: throw fskit::fs_errorForPOSIXError(ENOTSUP);
      default: throw fskit::fs_errorForPOSIXError(*refused);
      }
    });
    co_return co_await std::move(locked);
  });
}

} // namespace ZVFSModule
