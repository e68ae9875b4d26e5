#pragma once

#include "ZVFSModule/FileSystem.h"

#include "fskit/UnaryFileSystemExtension.h"

#include <memory>

namespace ZVFSModule {

// What the platform's extension entry starts: hands FSKit the process's one
// file system.
class FileSystemExtension final : public fskit::UnaryFileSystemExtension {
public:
  // Made on first use, so the entry can set the XPC environment its volumes use first.
  std::shared_ptr<fskit::FSUnaryFileSystem> fileSystem() const override { return FileSystem::shared(); }
};

} // namespace ZVFSModule
