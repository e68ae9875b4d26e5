#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

namespace ZVFSModule {

// The volume's own failures (Volume::VError). FSKit sees them in the domain
// "ZVFSModule.Volume.VError" with the case number as code: the case that
// carries a value first, then the others in declaration order.
class VolumeError : public std::runtime_error {
public:
  enum class Code {
    unsupportedBinaryInterface, // the INIT reply's version is below 7.19
    unexpectedMessage,
    advertiseFailed,         // the broker answered the advertisement with its error
    resourceTypeUnsupported, // neither a generic URL resource nor a block device
    peerCodeSigningRequirement,
  };
  using Version = std::pair<std::uint32_t, std::uint32_t>; // (major, minor)

  explicit VolumeError(Code code);
  static VolumeError unsupportedBinaryInterface(Version version);

  Code code() const noexcept { return code_; }
  // The reply's version of unsupportedBinaryInterface.
  const std::optional<Version>& version() const noexcept { return version_; }
  // The case number FSKit sees.
  std::int64_t caseNumber() const noexcept { return static_cast<std::int64_t>(code_); }

  bool operator==(const VolumeError& other) const noexcept {
    return code_ == other.code_ && version_ == other.version_;
  }

private:
  VolumeError(Code code, std::optional<Version> version);

  Code code_;
  std::optional<Version> version_;
};

} // namespace ZVFSModule
