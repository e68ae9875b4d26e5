/*
 * Keeps the container status and tells one observer of changes. The observer runs with lock_ held,
 * so notifications arrive one at a time, in order.
 */
#include "fskit/FSUnaryFileSystem.h"

namespace fskit {

FSContainerStatus FSUnaryFileSystem::containerStatus() const {
  std::lock_guard guard(lock_);
  return status_;
}

void FSUnaryFileSystem::setContainerStatus(FSContainerStatus status) {
  std::lock_guard guard(lock_);
  status_ = status;
  if (observer_) observer_(status_);
}

void FSUnaryFileSystem::setContainerStatusObserver(StatusObserver observer) {
  std::lock_guard guard(lock_);
  observer_ = std::move(observer);
}

} // namespace fskit
