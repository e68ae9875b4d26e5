/*
 * Defines the "volume/discover" lookup: a volume identifier goes in and the endpoint advertised
 * for it through "volume/advertise" comes back, which gives the caller a way to the listener that
 * takes "volume/mount".
 */
#pragma once

#include "ZVXPC/UUID.h"
#include "ZVXPC/XPCObjectWrapper.h"
#include "ZVXPC/XPCPath.h"
#include "ZVXPC/XPCProtocol.h"

#include <tuple>

namespace ZVXPC::XPCProtocol::DiscoverVolume {

struct Message {
  UUID identifier; // the volume identifier

  static constexpr auto codingFields() { return std::tuple{field("identifier", &Message::identifier)}; }
};

struct Reply {
  XPCObjectWrapper endpoint; // the advertised endpoint of the volume's listener

  static constexpr auto codingFields() { return std::tuple{field("endpoint", &Reply::endpoint)}; }
};

ZVXPC_CODABLE_ENUM(Error, discoveringVolumeFailed)

inline const XPCPath<Message, Reply, Error> path{"volume/discover"};

} // namespace ZVXPC::XPCProtocol::DiscoverVolume
