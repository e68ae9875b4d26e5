/*
 * Keeps one optional requester for the whole process behind a mutex; current returns a copy made
 * under the lock.
 */
#include "fskit/VolumeRequester.h"

#include <mutex>

namespace fskit {

namespace {

std::mutex lock;
std::optional<VolumeRequester> requester;

} // namespace

std::optional<VolumeRequester> VolumeRequester::current() {
  std::lock_guard guard(lock);
  return requester;
}

void VolumeRequester::setCurrent(std::optional<VolumeRequester> value) {
  std::lock_guard guard(lock);
  requester = value;
}

} // namespace fskit
