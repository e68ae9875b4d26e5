/*
 * Defines the "device/activate" exchange with the daemon: a volume identifier goes in, and the
 * name of the device made for it comes back, or an error tells attaching the disk image from
 * initializing the device.
 */
#pragma once

#include "ZVXPC/UUID.h"
#include "ZVXPC/XPCPath.h"
#include "ZVXPC/XPCProtocol.h"

#include <string>
#include <tuple>

namespace ZVXPC::XPCProtocol::ActivateDevice {

struct Message {
  UUID identifier; // the volume identifier

  static constexpr auto codingFields() { return std::tuple{field("identifier", &Message::identifier)}; }
  bool operator==(const Message&) const = default;
};

struct Reply {
  // A bare name such as "loop3", without a directory; "device/deactivate" takes the same form.
  std::string bsdName; // the device made for the volume

  static constexpr auto codingFields() { return std::tuple{field("bsdName", &Reply::bsdName)}; }
  bool operator==(const Reply&) const = default;
};

ZVXPC_CODABLE_ENUM(Error, attachingDiskImageFailed, initializingDeviceFailed)

inline const XPCPath<Message, Reply, Error> path{"device/activate"};

} // namespace ZVXPC::XPCProtocol::ActivateDevice
