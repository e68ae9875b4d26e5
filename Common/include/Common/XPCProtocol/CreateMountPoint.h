/*
 * Defines the "mountpoint/create" request, which asks the daemon for a mount point at a file URL
 * with a given owner and group; success carries no data.
 */
#pragma once

#include "ZVXPC/URL.h"
#include "ZVXPC/XPCPath.h"
#include "ZVXPC/XPCProtocol.h"

#include <cstdint>
#include <tuple>

namespace ZVXPC::XPCProtocol::CreateMountPoint {

struct Message {
  URL mountPoint = URL::fileURL("/");
  // Both identifiers start at 0, which is root, so a sender that wants another owner must set
  // them.
  std::uint32_t userIdentifier = 0;  // owner of the new mount point
  std::uint32_t groupIdentifier = 0;

  static constexpr auto codingFields() {
    return std::tuple{field("mountPoint", &Message::mountPoint), field("userIdentifier", &Message::userIdentifier),
                      field("groupIdentifier", &Message::groupIdentifier)};
  }
  bool operator==(const Message&) const = default;
};

ZVXPC_CODABLE_ENUM(Error, unsupportedMountPoint, creatingMountPointFailed)

inline const XPCPath<Message, Nothing, Error> path{"mountpoint/create"};

} // namespace ZVXPC::XPCProtocol::CreateMountPoint
