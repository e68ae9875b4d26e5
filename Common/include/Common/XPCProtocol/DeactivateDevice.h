/*
 * Defines the "device/deactivate" request, which names a device the way the reply to
 * "device/activate" does; success carries no data, and the errors tell a failed detach from a
 * failed image removal.
 */
#pragma once

#include "ZVXPC/XPCPath.h"
#include "ZVXPC/XPCProtocol.h"

#include <string>
#include <tuple>

namespace ZVXPC::XPCProtocol::DeactivateDevice {

struct Message {
  std::string bsdName; // the device's name in the device directory, e.g. "loop3"

  static constexpr auto codingFields() { return std::tuple{field("bsdName", &Message::bsdName)}; }
  bool operator==(const Message&) const = default;
};

ZVXPC_CODABLE_ENUM_COUNTING_KNOWN_KEYS(Error, detachingDeviceFailed, removingDiskImageFailed)

inline const XPCPath<Message, Nothing, Error> path{"device/deactivate"};

} // namespace ZVXPC::XPCProtocol::DeactivateDevice
