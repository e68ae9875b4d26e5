#pragma once

#include "findersync/Bundle.h"
#include "findersync/Clock.h"
#include "findersync/ExtensionContext.h"
#include "findersync/FIFinderSync.h"
#include "findersync/FinderSyncController.h"
#include "findersync/HostObserver.h"
#include "findersync/MainQueue.h"
#include "findersync/Pasteboard.h"
#include "findersync/URLOpener.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace findersync {

struct FinderHostOptions {
  std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  std::filesystem::path bundlePath;
  std::filesystem::path resourcePath;
  std::string openerPath = URLOpener::kDefaultOpener;
};

// A headless Finder: loads one extension and delivers Finder's calls to it on the
// main queue. Create it on the thread that is to be the main thread.
class FinderHost {
public:
  using Factory = std::function<std::shared_ptr<FIFinderSync>(ExtensionContext&)>;

  explicit FinderHost(FinderHostOptions options);
  ~FinderHost();
  FinderHost(const FinderHost&) = delete;
  FinderHost& operator=(const FinderHost&) = delete;

  // Creates the principal object on the main queue; false when the factory gives none.
  bool load(const Factory& factory);
  FIFinderSync* extension() const noexcept { return extension_.get(); }

  // Finder's calls. No extension loaded: nothing happens (no menu).
  void beginObservingDirectory(const URL& url);
  void endObservingDirectory(const URL& url);
  void requestBadgeIdentifier(const URL& url);
  std::unique_ptr<Menu> menu(MenuKind kind);
  void select(std::vector<URL> items, std::optional<URL> targeted = std::nullopt);
  // Chooses a menu item, as the user does.
  void choose(const MenuItem& item);

  // Sees one line per request of the extension to the host.
  void setObserver(HostObserver observer);

  MainQueue& mainQueue() noexcept { return mainQueue_; }
  FinderSyncController& controller() noexcept { return controller_; }
  Pasteboard& pasteboard() noexcept { return pasteboard_; }
  URLOpener& opener() noexcept { return opener_; }
  const Bundle& bundle() const noexcept { return bundle_; }

private:
  MainQueue mainQueue_;
  FinderSyncController controller_;
  Pasteboard pasteboard_;
  URLOpener opener_;
  Bundle bundle_;
  ExtensionContext context_;
  std::shared_ptr<FIFinderSync> extension_;
};

} // namespace findersync
