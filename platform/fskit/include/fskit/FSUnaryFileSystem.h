#pragma once

#include "fskit/FSContainerStatus.h"

#include <functional>
#include <memory>
#include <mutex>

namespace fskit {

// A file system with one volume per resource. A module subclasses it and
// adopts FSUnaryFileSystemOperations. It reports its container's state to
// FSKit through setContainerStatus.
class FSUnaryFileSystem {
public:
  using StatusObserver = std::function<void(const FSContainerStatus&)>;

  FSUnaryFileSystem() = default;
  virtual ~FSUnaryFileSystem() = default;
  FSUnaryFileSystem(const FSUnaryFileSystem&) = delete;
  FSUnaryFileSystem& operator=(const FSUnaryFileSystem&) = delete;

  FSContainerStatus containerStatus() const;
  // Any thread; FSKit's observer (if any) sees every change, in order.
  void setContainerStatus(FSContainerStatus status);

  // FSKit's side: who is told of status changes. Called under a lock that
  // orders the reports; the observer must not set the status itself.
  void setContainerStatusObserver(StatusObserver observer);

private:
  mutable std::mutex lock_;
  FSContainerStatus status_ = FSContainerStatus::notReady();
  StatusObserver observer_;
};

} // namespace fskit
