/*
 * Keeps one string per type behind a mutex and reports clears and writes to an optional observer.
 * The observer is copied under the lock and called after its release, so it may call back into the
 * pasteboard.
 */
#include "findersync/Pasteboard.h"

namespace findersync {

std::int64_t Pasteboard::clearContents() {
  HostObserver observer;
  std::int64_t count;
  {
    std::lock_guard lock(mutex_);
    contents_.clear();
    // Clearing is what advances the count here; setString leaves it alone. The copy returned is
    // this call's own number even if another thread clears next.
    count = ++changeCount_;
    observer = observer_;
  }
  if (observer) observer("pasteboard cleared");
  return count;
}

bool Pasteboard::setString(std::string text, std::string_view type) {
  if (type.empty()) return false;
  HostObserver observer;
  // Built before the text is moved into the map below.
  std::string line = "pasteboard " + std::string(type) + ": " + text;
  {
    std::lock_guard lock(mutex_);
    contents_.insert_or_assign(std::string(type), std::move(text));
    observer = observer_;
  }
  if (observer) observer(line);
  return true;
}

std::optional<std::string> Pasteboard::stringForType(std::string_view type) const {
  std::lock_guard lock(mutex_);
  auto found = contents_.find(type);
  if (found == contents_.end()) return std::nullopt;
  return found->second;
}

std::int64_t Pasteboard::changeCount() const {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

void Pasteboard::setObserver(HostObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

} // namespace findersync
