#pragma once

#include "ZVXPC/UUID.h"
#include "ZVXPC/XPCObjectWrapper.h"
#include "ZVXPC/XPCPath.h"
#include "ZVXPC/XPCProtocol.h"

#include <cstdint>
#include <optional>
#include <tuple>

namespace ZVXPC::XPCProtocol::AdvertiseVolume {

struct Message {
  UUID identifier;           // the volume identifier
  XPCObjectWrapper endpoint; // the endpoint of the volume's listener
  // The user whose mount the volume serves; absent, only root's mount program may have it.
  std::optional<std::uint32_t> requester;

  static constexpr auto codingFields() {
    return std::tuple{field("identifier", &Message::identifier), field("endpoint", &Message::endpoint),
                      field("requester", &Message::requester)};
  }
};

ZVXPC_CODABLE_ENUM_COUNTING_KNOWN_KEYS(Error, advertisingVolumeFailed)

inline const XPCPath<Message, Nothing, Error> path{"volume/advertise"};

} // namespace ZVXPC::XPCProtocol::AdvertiseVolume
