/*
 * Declares the core interface through which a host drives a volume, from activation and mounting
 * to work on items and directories. It shares no base with FSVolume, so a host reaches it by a
 * dynamic_cast across from the volume object. Path limits, capabilities and statistics are
 * returned directly, while the other operations answer through a Reply. Items travel as shared
 * references: those handed out by activation, lookup or creation come back as arguments to later
 * calls.
 */
#pragma once

#include "fskit/Data.h"
#include "fskit/FSDeactivateOptions.h"
#include "fskit/FSDirectoryCookie.h"
#include "fskit/FSDirectoryEntryPacker.h"
#include "fskit/FSFileName.h"
#include "fskit/FSItem.h"
#include "fskit/FSItemAttributes.h"
#include "fskit/FSItemGetAttributesRequest.h"
#include "fskit/FSItemSetAttributesRequest.h"
#include "fskit/FSItemType.h"
#include "fskit/FSStatFSResult.h"
#include "fskit/FSSyncFlags.h"
#include "fskit/FSTaskOptions.h"
#include "fskit/FSVolumeSupportedCapabilities.h"
#include "fskit/Reply.h"

#include <cstdint>
#include <memory>

namespace fskit {

// The operations every volume offers, with its path-configuration values.
// Asynchronous operations return at once and call their reply handler exactly
// once, from any thread. Objects passed in stay alive until the reply.
class FSVolumeOperations {
public:
  virtual ~FSVolumeOperations() = default;

  // Path configuration.
  virtual std::int64_t maximumLinkCount() const = 0;
  virtual std::int64_t maximumNameLength() const = 0;
  virtual bool restrictsOwnershipChanges() const = 0;
  virtual bool truncatesLongNames() const = 0;
  virtual std::int64_t maximumXattrSizeInBits() const = 0;
  virtual std::int64_t maximumFileSizeInBits() const = 0;

  virtual FSVolumeSupportedCapabilities supportedVolumeCapabilities() const = 0;
  // Synchronous; answers at once.
  virtual std::shared_ptr<FSStatFSResult> volumeStatistics() = 0;

  // The item in the reply is where a host starts, as lookups need a directory item to search in.
  virtual void activate(FSTaskOptions options, Reply<FSItemRef> reply) = 0;
  virtual void deactivate(FSDeactivateOptions options, Reply<> reply) = 0;
  virtual void mount(FSTaskOptions options, Reply<> reply) = 0;
  virtual void unmount(Reply<> reply) = 0;
  virtual void synchronize(FSSyncFlags flags, Reply<> reply) = 0;

  virtual void getAttributes(std::shared_ptr<FSItemGetAttributesRequest> desired, FSItemRef item,
                             Reply<std::shared_ptr<FSItemAttributes>> reply) = 0;
  // The request is shared, not copied, because the volume also answers through it: it marks the
  // attributes it took over as consumed. Marks have to be set before the reply, or a host that
  // reads them on completion misses them.
  virtual void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> newAttributes, FSItemRef item,
                             Reply<std::shared_ptr<FSItemAttributes>> reply) = 0;
  // Two results come back, the item and a name; a failed lookup passes null for both along with
  // the error.
  virtual void lookupItem(FSFileNameRef name, FSItemRef directory, Reply<FSItemRef, FSFileNameRef> reply) = 0;
  virtual void reclaimItem(FSItemRef item, Reply<> reply) = 0;
  virtual void readSymbolicLink(FSItemRef item, Reply<FSFileNameRef> reply) = 0;
  // Attributes for the new item come in the same kind of request as for setAttributes, with the
  // same consumed marks.
  virtual void createItem(FSFileNameRef name, FSItemType type, FSItemRef directory,
                          std::shared_ptr<FSItemSetAttributesRequest> newAttributes,
                          Reply<FSItemRef, FSFileNameRef> reply) = 0;
  virtual void createSymbolicLink(FSFileNameRef name, FSItemRef directory,
                                  std::shared_ptr<FSItemSetAttributesRequest> newAttributes,
                                  FSFileNameRef linkContents, Reply<FSItemRef, FSFileNameRef> reply) = 0;
  // Only a name is returned, since the caller already holds the item being linked.
  virtual void createLink(FSItemRef item, FSFileNameRef name, FSItemRef directory, Reply<FSFileNameRef> reply) = 0;
  // Takes the name and directory besides the item, because an item with several hard links is not
  // identified by one name.
  virtual void removeItem(FSItemRef item, FSFileNameRef name, FSItemRef directory, Reply<> reply) = 0;
  // `overItem` is null when nothing holds the destination name.
  virtual void renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileNameRef sourceName,
                          FSFileNameRef destinationName, FSItemRef destinationDirectory, FSItemRef overItem,
                          Reply<FSFileNameRef> reply) = 0;
  // `attributes` is null when FSKit wants no attributes with the entries. The
  // packer lives until the reply.
  virtual void enumerateDirectory(FSItemRef directory, FSDirectoryCookie startingAt, FSDirectoryVerifier verifier,
                                  std::shared_ptr<FSItemGetAttributesRequest> attributes,
                                  std::shared_ptr<FSDirectoryEntryPacker> packer,
                                  Reply<FSDirectoryVerifier> reply) = 0;
};

} // namespace fskit
