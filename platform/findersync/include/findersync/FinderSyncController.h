#pragma once

#include "findersync/HostObserver.h"
#include "findersync/Image.h"
#include "findersync/URL.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace findersync {

// What Finder keeps for the extension: registered badges, the badge shown on each
// URL, the directories it watches for the extension and the current selection.
// Thread safe.
class FinderSyncController {
public:
  struct BadgeRegistration {
    std::optional<Image> image;
    std::string label;
    bool operator==(const BadgeRegistration&) const = default;
  };

  // Extension side.
  void setBadgeImage(std::optional<Image> image, std::string label, std::string badgeIdentifier);
  void setBadgeIdentifier(std::string badgeIdentifier, const URL& url);
  std::set<URL> directoryURLs() const;
  void setDirectoryURLs(std::set<URL> urls);
  std::vector<URL> selectedItemURLs() const;
  std::optional<URL> targetedURL() const;

  // Host side.
  void setSelection(std::optional<URL> targeted, std::vector<URL> selected);
  std::map<std::string, BadgeRegistration> badgeRegistrations() const;
  std::optional<std::string> badgeIdentifierForURL(const URL& url) const;
  void setObserver(HostObserver observer);

private:
  void notify(const std::string& line) const;

  mutable std::mutex mutex_;
  std::map<std::string, BadgeRegistration> badges_;
  std::map<URL, std::string> badgeIdentifiers_;
  std::set<URL> directoryURLs_;
  std::vector<URL> selected_;
  std::optional<URL> targeted_;
  HostObserver observer_;
};

} // namespace findersync
