#pragma once

#include "findersync/FinderSyncController.h"
#include "findersync/URL.h"
#include "findersync/URLOpener.h"
#include "orvelfinder/HttpResponse.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvelfinder {

// One of the client's local daemons, reached at its endpoint: what it has mounted,
// the entries Finder observes below its mount point and the pinned entries.
// Used on the main queue only.
class OrvelDaemon {
public:
  using Json = nlohmann::json;
  using URL = findersync::URL;

  // `endpoint` is "http://127.0.0.1:<port>".
  explicit OrvelDaemon(std::string endpoint);

  const std::string& endpoint() const noexcept { return endpoint_; }
  // The cloud file system's name; none while the daemon is not linked.
  const std::optional<std::string>& quarvo() const noexcept { return quarvo_; }
  // The mount point; none while the daemon is not linked.
  const std::optional<URL>& root() const noexcept { return root_; }
  // Observed entries by relative path, with the last state whose badge Finder got.
  const std::map<std::string, Json>& index() const noexcept { return index_; }
  // Pinned entries by relative path, with their "artificial" flag.
  const std::map<std::string, bool>& pinnings() const noexcept { return pinnings_; }

  // Asks the daemon whether it is linked and where it is mounted. A new mount
  // point, or none, forgets every observed entry.
  void updateStatus();
  // One synchronous request.
  HttpResponse HttpRequest(std::string_view method, const std::string& url);

  // Badges.
  void requestBadgeIdentifierForURL(const URL& url);
  void deleteAllFilesForURL(const URL& url);
  void deleteAllFilesInFolder(const std::string& folder);
  void refreshBadges(findersync::FinderSyncController& controller);
  std::optional<std::vector<Json>> awaitGetStateForEntries(const std::vector<std::string>& entries);
  static std::string prepareGetFsEntryStateRequest(const std::vector<std::string>& entries);
  static std::optional<std::vector<Json>> parseHaveDirtyDataResJson(std::string_view body);
  static std::string fsEntryStatusToBadge(const Json& state);
  void refreshPinnings();
  // None when the reply is not JSON.
  static std::optional<std::map<std::string, bool>> parsePinningPathsFromJson(std::string_view body);
  void checkFolderConsistency();
  bool awaitGetFolderExists(const std::string& folder);

  // Paths. `path` must lie at or below the mount point.
  std::string pathFromOrvelRoot(std::string_view path) const;
  static bool isPathParentOf(std::string_view parent, std::string_view child);
  static std::string parentOf(std::string_view relativePath);

  // Context menu.
  int pinStatusFor(const std::string& relativePath) const;
  // Opens the pin URL for the items (each at or below the mount point).
  void pinSelectedItems(const std::vector<URL>& urls, findersync::URLOpener& opener);
  std::string pinURLFor(const std::vector<URL>& urls) const;
  void deleteSelectedPinnings(const std::vector<URL>& urls);
  bool sendPinFor(const std::string& relativePath, std::string_view method);
  // The "orvel" link of the entry at `path`; throws OrvelDaemonError without one.
  std::string getOrvelnetForPath(std::string_view path);
  std::optional<Json> orvelPathToId(const std::string& relativePath);

private:
  std::map<std::string, Json> index_;
  std::map<std::string, bool> pinnings_;
  std::string endpoint_;
  std::optional<std::string> quarvo_;
  std::optional<URL> root_;
};

} // namespace orvelfinder
