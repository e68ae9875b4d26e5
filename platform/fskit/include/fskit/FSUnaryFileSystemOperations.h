#pragma once

#include "fskit/FSProbeResult.h"
#include "fskit/FSResource.h"
#include "fskit/FSTaskOptions.h"
#include "fskit/FSVolume.h"
#include "fskit/Reply.h"

namespace fskit {

// What FSKit asks of a unary file system.
class FSUnaryFileSystemOperations {
public:
  virtual ~FSUnaryFileSystemOperations() = default;

  virtual void probeResource(FSResourceRef resource, Reply<FSProbeResult> reply) = 0;
  virtual void loadResource(FSResourceRef resource, FSTaskOptions options, Reply<FSVolumeRef> reply) = 0;
  virtual void unloadResource(FSResourceRef resource, FSTaskOptions options, Reply<> reply) = 0;
  // Synchronous, on FSKit's thread, once loading is done.
  virtual void didFinishLoading() {}
};

} // namespace fskit
