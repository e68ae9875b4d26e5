// Extended attributes.
#include "KernelSession.h"
#include "RequestBody.h"
#include "KernelRecords.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string_view>

namespace fskit::kernel {

namespace {
int codeOf(const std::optional<Error>& error) { return error ? errorNumber(*error) : EIO; }

// POSIX ACLs are not offered: the kernel checks access from the mode alone
// unless it was asked to handle ACLs, so a stored ACL that denies would deny
// nothing. Refused as by a file system without them, and never listed.
bool isACLName(std::string_view name) { return name.starts_with("system.posix_acl_"); }

// The kernel looks for this attribute when a file is written, to drop capabilities, so its absence
// is worth remembering.
constexpr std::string_view capabilityName = "security.capability";
} // namespace

// Remembers for a limited time that the node has no capability. With an attribute validity of one
// second the note ends one second from now; with zero or less nothing is kept. The steady clock
// keeps changes of the system time from stretching or cutting it.
void KernelSession::noteNoCapability(std::uint64_t nodeid) {
  if (options_.attributeValidity.count() <= 0) return;
  noCapability_.note(nodeid, std::chrono::steady_clock::now() + options_.attributeValidity);
}

// The body holds the fixed record, the name and then the value, so they have to be taken in this
// order. All checks come before the volume is called.
void KernelSession::setxattr(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  // The short record: FUSE_SETXATTR_EXT is not offered.
  std::uint32_t header[2];
  if (!body.take(header)) return void(replyError(request, EINVAL));
  auto [size, flags] = std::pair(header[0], header[1]);
  auto name = body.takeString();
  if (!name || name->empty()) return void(replyError(request, EINVAL));
  auto value = body.takeBytes(size);
  if (!value) return void(replyError(request, EINVAL));
  // Refuses unknown bits, and both known flags together, since an attribute cannot be required to
  // be absent and present at once.
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE) || flags == (XATTR_CREATE | XATTR_REPLACE))
    return void(replyError(request, EINVAL));
  if (isACLName(*name)) return void(replyError(request, EOPNOTSUPP));
  if (!xattrs_ || xattrs_->isXattrOperationsInhibited()) return void(replyError(request, EOPNOTSUPP));
  FSItemRef item = nodeItem(request, request->nodeid);
  if (!item) return;
  // Dropped for any attribute name and before the volume is called, so a lookup that follows the
  // change is not answered from the old note.
  noCapability_.drop(request->nodeid);
  // With neither flag the attribute is set whether or not it exists.
  FSSetXattrPolicy policy = flags & XATTR_CREATE    ? FSSetXattrPolicy::mustCreate
                            : flags & XATTR_REPLACE ? FSSetXattrPolicy::mustReplace
                                                    : FSSetXattrPolicy::alwaysSet;
  auto attributeName = FSFileName::withString(*name);
  Data contents(*value);
  auto self = shared_from_this();
  invoke<>([&](Reply<> reply) { xattrs_->setXattr(attributeName, contents, item, policy, std::move(reply)); },
           Reply<>([self, request](std::optional<Error> error) { self->replyError(request, error); }));
}

// The volume has no separate call for removal: it gets setXattr without a value and with the
// remove policy.
void KernelSession::removexattr(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  auto name = body.takeString();
  if (!name || name->empty()) return void(replyError(request, EINVAL));
  if (isACLName(*name) || !xattrs_ || xattrs_->isXattrOperationsInhibited())
    return void(replyError(request, EOPNOTSUPP));
  FSItemRef item = nodeItem(request, request->nodeid);
  if (!item) return;
  noCapability_.drop(request->nodeid);
  auto attributeName = FSFileName::withString(*name);
  auto self = shared_from_this();
  invoke<>(
      [&](Reply<> reply) {
        xattrs_->setXattr(attributeName, std::nullopt, item, FSSetXattrPolicy::remove, std::move(reply));
      },
      Reply<>([self, request](std::optional<Error> error) { self->replyError(request, error); }));
}

// Serves both the reading of one attribute and, with list set, the listing of names. Both start
// with the same record, but only the first has a name after it.
void KernelSession::getxattr(const KernelRequestRef& request, Body bytes, bool list) {
  RequestBody body(bytes);
  fuse_getxattr_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  FSFileNameRef attributeName;
  bool capability = false;
  if (!list) {
    auto name = body.takeString();
    if (!name || name->empty()) return void(replyError(request, EINVAL));
    if (isACLName(*name)) return void(replyError(request, EOPNOTSUPP));
    capability = *name == capabilityName;
    attributeName = FSFileName::withString(*name);
  }
  if (!xattrs_ || xattrs_->isXattrOperationsInhibited()) return void(replyError(request, EOPNOTSUPP));
  FSItemRef item = nodeItem(request, request->nodeid);
  if (!item) return;
  // Answered without asking the volume, but only after the node was found, so an unknown node
  // still gets its own error.
  if (capability && noCapability_.holds(request->nodeid)) return void(replyError(request, ENODATA));
  auto self = shared_from_this();
  std::uint32_t room = in.size;
  // A size of 0 asks only how many bytes the answer takes.
  auto answer = [self, request, room](const std::byte* bytes, std::size_t size) {
    if (room == 0) {
      // The size field of the reply has 32 bits, so a larger size cannot be told.
      if (size > UINT32_MAX) return void(self->replyError(request, E2BIG));
      fuse_getxattr_out out{};
      out.size = static_cast<std::uint32_t>(size);
      return void(self->replyRecord(request, out));
    }
    if (size > room) return void(self->replyError(request, ERANGE));
    // The cast is needed because iovec has no const form.
    iovec part{const_cast<std::byte*>(bytes), size};
    self->reply(request, std::span(&part, 1));
  };
  if (list) {
    invoke<std::vector<FSFileNameRef>>(
        [&](Reply<std::vector<FSFileNameRef>> reply) { xattrs_->xattrs(item, std::move(reply)); },
        [self, request, answer](std::vector<FSFileNameRef> names, std::optional<Error> error) {
          if (error) return void(self->replyError(request, codeOf(error)));
          // The names user.a and user.b become 14 bytes, 6 plus a zero byte for each. The size
          // query runs through the same filters, so the size it reports matches the list that
          // would be sent.
          std::vector<std::byte> joined;
          for (const auto& name : names) {
            // A name that is null, empty or refused below is left out, and the rest of the list is
            // still answered.
            if (!name) continue;
            auto bytes = name->data().bytes();
            // Each name ends with a zero byte, so one cannot hold one.
            if (bytes.empty() || std::find(bytes.begin(), bytes.end(), std::byte{0}) != bytes.end()) continue;
            if (isACLName(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) continue;
            joined.insert(joined.end(), bytes.begin(), bytes.end());
            joined.push_back(std::byte{0});
          }
          answer(joined.data(), joined.size());
        });
    return;
  }
  invoke<Data>([&](Reply<Data> reply) { xattrs_->xattr(attributeName, item, std::move(reply)); },
               [self, request, answer, capability](Data value, std::optional<Error> error) {
                 // Only ENODATA proves that the capability is absent; another error says nothing
                 // about it and must not be remembered.
                 if (error && capability && codeOf(error) == ENODATA) self->noteNoCapability(request->nodeid);
                 if (error) return void(self->replyError(request, codeOf(error)));
                 answer(value.data(), value.size());
               });
}

} // namespace fskit::kernel
