#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace fskit {

// Statistics of a volume as FSKit reports them. Reference type: a volume
// replaces its cached result with a new object rather than changing one that
// FSKit may be reading.
class FSStatFSResult {
public:
  explicit FSStatFSResult(std::string fileSystemTypeName) : fileSystemTypeName_(std::move(fileSystemTypeName)) {}

  const std::string& fileSystemTypeName() const noexcept { return fileSystemTypeName_; }

  std::int64_t fileSystemSubType = 0;
  std::uint64_t blockSize = 0;
  std::uint64_t ioSize = 0;
  std::uint64_t totalBlocks = 0;
  std::uint64_t availableBlocks = 0;
  std::uint64_t freeBlocks = 0;
  std::uint64_t usedBlocks = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
  std::uint64_t freeBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint64_t totalFiles = 0;
  std::uint64_t freeFiles = 0;

private:
  std::string fileSystemTypeName_;
};

} // namespace fskit
