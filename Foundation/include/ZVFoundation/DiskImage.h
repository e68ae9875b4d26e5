#pragma once

#include "concurrency/Task.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace ZVFoundation {

// Disk images through the disk-image tool, each operation one run of the tool.
// The tool's messages go to our standard error. Nothing is retried or cleaned up.
class DiskImage {
public:
  DiskImage() = delete;

  class Error : public std::runtime_error {
  public:
    enum class Case { createFailed, attachFailed, detachFailed, attachDeviceLookupFailed };

    Error(Case kind, std::int32_t status);
    Case kind() const noexcept { return kind_; }
    // The tool's termination status; 0 for attachDeviceLookupFailed.
    std::int32_t status() const noexcept { return status_; }

  private:
    Case kind_;
    std::int32_t status_;
  };

  // The report of "info -plist" did not have the expected shape.
  class ReportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
  };

  // The installed tool.
  static std::filesystem::path defaultTool();

  // Creates a blank image file of `size` bytes at `url`.
  static concurrency::Task<void> create(std::filesystem::path url, std::int64_t size,
                                        std::filesystem::path tool = defaultTool());

  // Attaches the image without mounting it; returns the device node the tool
  // printed, trimmed (not checked further).
  static concurrency::Task<std::filesystem::path> attach(std::filesystem::path url,
                                                         std::filesystem::path tool = defaultTool());

  // Detaches the device with that BSD name ("loop4"), passed on unchanged.
  static concurrency::Task<void> detach(std::string bsdName, std::filesystem::path tool = defaultTool());

  // The image attached as that BSD name, or nothing (also when the tool fails).
  static concurrency::Task<std::optional<std::filesystem::path>> url(std::string bsdName,
                                                                     std::filesystem::path tool = defaultTool());
};

} // namespace ZVFoundation
