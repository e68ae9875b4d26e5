#pragma once

#include "fskit/FSUnaryFileSystem.h"

#include <memory>

namespace fskit {

// The extension value through which a module hands FSKit its file system.
class UnaryFileSystemExtension {
public:
  virtual ~UnaryFileSystemExtension() = default;

  // The module's file system; its class adopts FSUnaryFileSystemOperations.
  virtual std::shared_ptr<FSUnaryFileSystem> fileSystem() const = 0;
};

} // namespace fskit
