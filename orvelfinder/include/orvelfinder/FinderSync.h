#pragma once

#include "findersync/FIFinderSync.h"
#include "orvelfinder/Constants.h"
#include "orvelfinder/FinderSyncOptions.h"
#include "orvelfinder/OrvelDaemon.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvelfinder {

// The extension's principal object: finds the client's daemons, keeps their badges
// and pinnings fresh through four self-rescheduling loops on the main queue, and
// answers Finder's badge and menu requests. Its tables are touched on the main
// queue only; a call from another thread waits for its turn there.
class FinderSync final : public findersync::FIFinderSync, public std::enable_shared_from_this<FinderSync> {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

public:
  using URL = findersync::URL;
  using Menu = findersync::Menu;
  using MenuItem = findersync::MenuItem;

  using Options = FinderSyncOptions;

  static constexpr auto kDiscoveryInterval = std::chrono::seconds(10);
  static constexpr auto kEntriesStateInterval = std::chrono::seconds(1);
  static constexpr auto kPinningInterval = std::chrono::seconds(1);
  static constexpr auto kFolderConsistencyInterval = std::chrono::seconds(300);

  // Sets the extension up and runs the first pass of every loop; no object when
  // set-up fails (the failure is logged).
  static std::shared_ptr<FinderSync> create(findersync::ExtensionContext& context, Options options = {});
  FinderSync(findersync::ExtensionContext& context, Options options, ConstructionKey);

  // Finder's calls.
  void beginObservingDirectoryAtURL(const URL& url) override;
  void endObservingDirectoryAtURL(const URL& url) override;
  void requestBadgeIdentifierForURL(const URL& url) override;
  std::unique_ptr<Menu> menuForMenuKind(findersync::MenuKind kind) override;

  // Menu actions.
  void startPinningAction(const MenuItem& sender);
  void stopPinningAction(const MenuItem& sender);
  void getOrvelnetAction(const MenuItem& sender);

  // One pass of each loop; each schedules its next pass.
  void pollCheckDaemons();
  void pollEntriesStateLoop();
  void pollPinningLoop();
  void pollFolderConsistencyLoop();

  // The daemon whose mount point holds `path`; the deepest when mount points nest.
  OrvelDaemon* daemonForPath(std::string_view path) const;

  // Inspection, main queue only.
  const std::map<std::string, std::unique_ptr<OrvelDaemon>>& daemons() const noexcept { return daemons_; }
  const std::optional<std::set<int>>& discoveredPorts() const noexcept { return discoveredPorts_; }

private:
  using Selection = std::vector<std::pair<OrvelDaemon*, std::string>>;

  void initUnguarded();
  void pollCheckDaemonsUnguarded();
  void pollEntriesStateLoopUnguarded();
  void pollPinningLoopUnguarded();
  void pollFolderConsistencyLoopUnguarded();
  void checkDaemonPorts();
  std::set<int> getOrvelDaemonPorts();
  void addDaemons(const std::set<int>& ports);
  void removeDaemons(const std::set<int>& ports);
  void adjustMountPoints();

  void beginObservingDirectoryAtURLUnguarded(const URL& url);
  void endObservingDirectoryAtURLUnguarded(const URL& url);
  void requestBadgeIdentifierForURLUnguarded(const URL& url);

  std::unique_ptr<Menu> menuForMenuKindUnguarded(findersync::MenuKind kind);
  void addMenuItems(const std::vector<URL>& urls, Menu& menu);
  void addSinglePathSelection(const std::string& relativePath, Menu& menu, const OrvelDaemon& daemon);
  void addMultiplePathsSelection(const Selection& selection, Menu& menu);
  void addMenuForPinningDisplay(int flags, Menu& menu);
  void addShareLinkSelection(const std::string& relativePath, Menu& menu);
  void addMenuForShareLinkDisplay(Menu& menu);
  MenuItem& addItem(Menu& menu, std::string title, std::string selector,
                    void (FinderSync::*action)(const MenuItem&));

  void pinSelectedItems();
  void deleteSelectedPinnings();
  void executeGetOrvelnetMethod();

  std::string endpointForPort(int port) const;

  Options options_;
  std::map<std::string, std::unique_ptr<OrvelDaemon>> daemons_;
  std::optional<std::set<int>> discoveredPorts_;
};

} // namespace orvelfinder
