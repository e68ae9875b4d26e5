#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launchd {

// The property lists a service executable carries in sections of its own (see
// launchd_embed_property_lists in platform/launchd/CMakeLists.txt), read from the file
// without running it, as blessing does.
class EmbeddedPropertyList {
public:
  static constexpr std::string_view kInfoSection = ".orvelfs_info_plist";
  static constexpr std::string_view kLaunchdSection = ".orvelfs_launchd_plist";

  EmbeddedPropertyList() = delete;

  // The bytes of the named section of a 64-bit ELF file; nothing when the file has no such
  // section. Throws std::system_error when the file cannot be read, std::runtime_error when
  // it is no well-formed ELF file.
  static std::optional<std::string> read(const std::filesystem::path& executable, std::string_view section);
};

} // namespace launchd
