#pragma once

#include "fskit/FSItemAttributes.h"
#include "fskit/FSItemSetAttributesRequest.h"

#include <cstdint>
#include <memory>

struct fuse_attr;
struct fuse_setattr_in;

namespace fskit::kernel {

// The kernel's attribute record of an item; `nodeid` stands in for an item
// without a file identifier.
void toKernelAttributes(const FSItemAttributes::Values& values, std::uint64_t nodeid, fuse_attr& attr);

// The file-type bits of an item type (S_IFREG for unknown), and back.
std::uint32_t fileTypeBits(FSItemType type);
FSItemType itemType(std::uint32_t mode);

// The change the kernel asks for; nothing when a value is malformed.
std::shared_ptr<FSItemSetAttributesRequest> setRequest(const fuse_setattr_in& in);

} // namespace fskit::kernel
