#pragma once

#include "ZVFSModule/FileSystem.h"

#include "fskit/UnaryFileSystemExtension.h"

#include <memory>

namespace ZVFSModule {

// What the platform's extension entry starts: hands FSKit the process's one
// file system.
class FileSystemExtension final : public fskit::UnaryFileSystemExtension {
public:
  FileSystemExtension() : fileSystem_(FileSystem::shared()) {}

  std::shared_ptr<fskit::FSUnaryFileSystem> fileSystem() const override { return fileSystem_; }

private:
  std::shared_ptr<FileSystem> fileSystem_;
};

} // namespace ZVFSModule
