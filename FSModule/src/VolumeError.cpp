/*
 * Builds the volume's errors, each holding a code, an optional version pair and a message derived
 * from both when it is constructed.
 */
#include "ZVFSModule/VolumeError.h"

#include <fmt/format.h>

namespace ZVFSModule {

namespace {

std::string describe(VolumeError::Code code, const std::optional<VolumeError::Version>& version) {
  switch (code) {
  case VolumeError::Code::unsupportedBinaryInterface:
    // A version of (7, 19) gives "unsupportedBinaryInterface(version: (7, 19))"; without one the
    // bare name is used.
    return version ? fmt::format("unsupportedBinaryInterface(version: ({}, {}))", version->first, version->second)
                   : "unsupportedBinaryInterface";
  case VolumeError::Code::unexpectedMessage: return "unexpectedMessage";
  case VolumeError::Code::advertiseFailed: return "advertiseFailed";
  case VolumeError::Code::resourceTypeUnsupported: return "resourceTypeUnsupported";
  case VolumeError::Code::peerCodeSigningRequirement: return "peerCodeSigningRequirement";
  }
  // Reached only by a value that none of the cases names.
  return "VError";
}

} // namespace

// The base class is initialised first, so the message is made from the parameters, not from the
// members.
VolumeError::VolumeError(Code code, std::optional<Version> version)
    : std::runtime_error(describe(code, version)), code_(code), version_(version) {}

VolumeError::VolumeError(Code code) : VolumeError(code, std::nullopt) {}

VolumeError VolumeError::unsupportedBinaryInterface(Version version) {
  return VolumeError(Code::unsupportedBinaryInterface, version);
}

} // namespace ZVFSModule
