/*
 * Stores badges, watched directories and the selection behind one mutex, and reports the
 * extension's changes to an observer. The setters on the extension side build their report line,
 * change the state under the lock, then notify once it is released. Getters return copies, so
 * callers can keep the results while other threads change the state.
 */
#include "findersync/FinderSyncController.h"

#include <fmt/format.h>

namespace findersync {

void FinderSyncController::notify(const std::string& line) const {
  HostObserver observer;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the observer runs without the lock. It may then call back into this
    // controller, which would deadlock on the non-recursive mutex otherwise.
    observer = observer_;
  }
  if (observer) observer(line);
}

void FinderSyncController::setBadgeImage(std::optional<Image> image, std::string label,
                                         std::string badgeIdentifier) {
  // Formatted before the lock, while the arguments still hold their values; they are moved into
  // the map below.
  const std::string line = fmt::format("setBadgeImage {} {} label \"{}\"", badgeIdentifier,
                                       image ? image->path() : std::string("(no image)"), label);
  {
    std::lock_guard lock(mutex_);
    // Registering an identifier again replaces both its image and its label.
    badges_.insert_or_assign(std::move(badgeIdentifier), BadgeRegistration{std::move(image), std::move(label)});
  }
  notify(line);
}

void FinderSyncController::setBadgeIdentifier(std::string badgeIdentifier, const URL& url) {
  const std::string line = fmt::format("setBadgeIdentifier {} {}", badgeIdentifier, url.absoluteString());
  {
    std::lock_guard lock(mutex_);
    badgeIdentifiers_.insert_or_assign(url, std::move(badgeIdentifier));
  }
  notify(line);
}

std::set<URL> FinderSyncController::directoryURLs() const {
  std::lock_guard lock(mutex_);
  return directoryURLs_;
}

void FinderSyncController::setDirectoryURLs(std::set<URL> urls) {
  std::string line = "setDirectoryURLs {";
  const char* separator = "";
  for (const auto& url : urls) {
    line += separator + url.absoluteString();
    separator = ", ";
  }
  line += "}";
  {
    std::lock_guard lock(mutex_);
    directoryURLs_ = std::move(urls);
  }
  notify(line);
}

std::vector<URL> FinderSyncController::selectedItemURLs() const {
  std::lock_guard lock(mutex_);
  return selected_;
}

std::optional<URL> FinderSyncController::targetedURL() const {
  std::lock_guard lock(mutex_);
  return targeted_;
}

void FinderSyncController::setSelection(std::optional<URL> targeted, std::vector<URL> selected) {
  std::lock_guard lock(mutex_);
  // Both parts change under one lock, and no line is sent to the observer for a selection.
  targeted_ = std::move(targeted);
  selected_ = std::move(selected);
}

std::map<std::string, FinderSyncController::BadgeRegistration> FinderSyncController::badgeRegistrations() const {
  std::lock_guard lock(mutex_);
  return badges_;
}

std::optional<std::string> FinderSyncController::badgeIdentifierForURL(const URL& url) const {
  std::lock_guard lock(mutex_);
  auto found = badgeIdentifiers_.find(url);
  if (found == badgeIdentifiers_.end()) return std::nullopt;
  return found->second;
}

void FinderSyncController::setObserver(HostObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

} // namespace findersync
