/*
 * Keeps one process-wide Environment behind a mutex; readers get a copy made under the lock, so a
 * concurrent setCurrent cannot change it midway.
 */
#include "xpc/Environment.h"

#include "support/Immortal.h"

#include <mutex>

namespace xpc {

namespace {
std::mutex mutex;
Environment& stored() {
  static support::Immortal<Environment> environment;
  return environment.get();
}
} // namespace

Environment Environment::current() {
  std::lock_guard lock(mutex);
  return stored();
}

void Environment::setCurrent(Environment environment) {
  std::lock_guard lock(mutex);
  stored() = std::move(environment);
}

} // namespace xpc
