/*
 * Defines the "volume/mount" request sent to a volume's listener: the mount options travel
 * together with a socket descriptor, and success carries no data.
 */
#pragma once

#include "ZVXPC/FileDescriptor.h"
#include "ZVXPC/XPCCodableWrapper.h"
#include "ZVXPC/XPCPath.h"
#include "ZVXPC/XPCProtocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace ZVXPC::XPCProtocol::MountVolume {

struct MountOptions {
  // Bits of the host's mount request, carried unread; every value is valid.
  struct Flags {
    std::int64_t rawValue = 0;

    constexpr bool isEmpty() const noexcept { return rawValue == 0; }
    // True only when all bits of `other` are set: 6 contains 2, but not 5, since 6 & 5 is 4. An
    // empty `other` is contained in every value.
    constexpr bool contains(Flags other) const noexcept { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr Flags operator|(Flags other) const noexcept { return {rawValue | other.rawValue}; }
    constexpr Flags operator&(Flags other) const noexcept { return {rawValue & other.rawValue}; }
    constexpr Flags operator^(Flags other) const noexcept { return {rawValue ^ other.rawValue}; }
    // Clears the bits of `other` and ignores those that were not set: 6 subtracting 3 gives 4.
    constexpr Flags subtracting(Flags other) const noexcept { return {rawValue & ~other.rawValue}; }
    constexpr bool operator==(const Flags&) const = default;

    // Written as one bare integer, not under a key, so decode() must read a single value too;
    // changing one side alone breaks the exchange.
    void encode(Encoder& encoder) const { encoder.singleValueContainer()->encode(rawValue); }
    static Flags decode(Decoder& decoder) { return {decoder.singleValueContainer()->decode<std::int64_t>()}; }
  };

  Flags flags;
  std::optional<std::string> volumeName;

  static constexpr auto codingFields() {
    return std::tuple{field("flags", &MountOptions::flags), field("volumeName", &MountOptions::volumeName)};
  }
  bool operator==(const MountOptions&) const = default;
};

struct Message {
  MountOptions mountOptions;
  XPCCodableWrapper<FileDescriptor> socket; // one end of the volume's stream socket

  static constexpr auto codingFields() {
    return std::tuple{field("mountOptions", &Message::mountOptions), field("socket", &Message::socket)};
  }
};

ZVXPC_CODABLE_ENUM_COUNTING_KNOWN_KEYS(Error, unsupportedChannel)

inline const XPCPath<Message, Nothing, Error> path{"volume/mount"};

} // namespace ZVXPC::XPCProtocol::MountVolume
