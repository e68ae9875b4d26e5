#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ZVXPC {

// The information property list a service executable carries (see
// zvxpc_embed_info_plist in XPC/CMakeLists.txt).
class BundleInfo {
public:
  // The embedded text; nothing when the executable carries none.
  static std::optional<std::string_view> embeddedInfoPlist();
  // The string under `key` of the embedded list.
  static std::optional<std::string> string(std::string_view key);
  // CFBundleVersion as a signed 64-bit decimal integer (an optional sign, then digits only).
  static std::optional<std::int64_t> bundleVersion();
  static std::optional<std::int64_t> parseVersion(std::string_view text);
};

} // namespace ZVXPC
