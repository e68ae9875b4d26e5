#include "ZVFSModule/FileSystem.h"

// Compiled into each executable: the build it is decides the file system's.
#ifndef ZVFSMODULE_LOCAL_BUILD
#error "ZVFSMODULE_LOCAL_BUILD must be 0 or 1"
#endif

namespace ZVFSModule {

std::shared_ptr<FileSystem> FileSystem::shared() {
  static const std::shared_ptr<FileSystem> fileSystem = [] {
    FileSystem::Settings settings;
    settings.build = ZVFSMODULE_LOCAL_BUILD ? FileSystem::Build::local : FileSystem::Build::module;
    return std::make_shared<FileSystem>(std::move(settings));
  }();
  return fileSystem;
}

} // namespace ZVFSModule
