#pragma once

#include "ZVFSModule/SystemVersion.h"
#include "ZVFSModule/Volume.h"
#include "ZVFSModule/VolumeSettings.h"

#include "fskit/FSContainerIdentifier.h"
#include "fskit/FSProbeResult.h"
#include "fskit/FSResource.h"
#include "fskit/FSUnaryFileSystem.h"
#include "fskit/FSUnaryFileSystemOperations.h"

#include "concurrency/Task.h"

#include <memory>

namespace ZVFSModule {

// The module's file system: one volume per resource, a generic URL resource or
// a block device. Holds no state of its own besides how it was built. Made
// with std::make_shared: each callback keeps it alive until its reply.
class FileSystem final : public fskit::FSUnaryFileSystem,
                         public fskit::FSUnaryFileSystemOperations,
                         public std::enable_shared_from_this<FileSystem> {
public:
  // The module ships in two builds: `local` accepts generic URL resources only
  // on systems that have them, and refuses what it cannot load with FSKit's
  // own error, as its probe does.
  enum class Build { module, local };

  struct Settings {
    Build build = Build::module;
    SystemVersion runningSystem = SystemVersion::running();
    VolumeSettings volume;
  };

  static constexpr const char* kProbeName = "Zelvoxa Volume";
  static fskit::FSContainerIdentifier containerIdentifier();

  // The process's one file system, made on first use, of the build the
  // executable was made as.
  static std::shared_ptr<FileSystem> shared();

  FileSystem();
  explicit FileSystem(Settings settings);

  const Settings& settings() const noexcept { return settings_; }

  void probeResource(fskit::FSResourceRef resource, fskit::Reply<fskit::FSProbeResult> reply) override;
  void loadResource(fskit::FSResourceRef resource, fskit::FSTaskOptions options,
                    fskit::Reply<fskit::FSVolumeRef> reply) override;
  void unloadResource(fskit::FSResourceRef resource, fskit::FSTaskOptions options, fskit::Reply<> reply) override;
  void didFinishLoading() override;

  concurrency::Task<fskit::FSProbeResult> probe(fskit::FSResourceRef resource);
  concurrency::Task<VolumeRef> load(fskit::FSResourceRef resource);

private:
  // The resource as a kind this build accepts on this system; both null otherwise.
  struct Accepted {
    std::shared_ptr<fskit::FSGenericURLResource> url;
    std::shared_ptr<fskit::FSBlockDeviceResource> blockDevice;
  };
  Accepted accepted(const fskit::FSResourceRef& resource) const;

  Settings settings_;
};

} // namespace ZVFSModule
