/*
 * Keeps a table of local daemons and uses it to answer Finder: which folders to watch, which
 * badges to show and what the context menu offers. Four timed loops on the main queue find
 * daemons, refresh badges, refresh pinnings and drop vanished folders. Finder's calls and menu
 * actions hop onto the same queue, so the table needs no lock. Most work starts by mapping a path
 * to its daemon through the mount points, which the discovery loop must have read first. Entry
 * points run inside a guard that logs failures and returns a neutral result.
 */
#include "orvelfinder/FinderSync.h"

#include "Guard.h"
#include "findersync/Pasteboard.h"
#include "findersync/SystemLog.h"
#include "orvelfinder/HttpClient.h"
#include "orvelfinder/JsonReply.h"
#include "orvelfinder/MenuFlags.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace orvelfinder {
namespace {

using findersync::systemLog;
using detail::guarded;

struct BadgeResource {
  std::string_view identifier;
  const char* resource;
  const char* label;
};

// The identifiers registered here are those that OrvelDaemon::fsEntryStatusToBadge can return,
// apart from the clean one, which has no image. A new badge needs a row here as well as a case
// there.
constexpr std::array<BadgeResource, 7> kBadges{{
    {FLUSHING_BADGE_IDENTIFIER, "flushing.icns", "Uploading"},
    {PINNED_BADGE_IDENTIFIER, "pinned.icns", "Pinned"},
    {PINNING_BADGE_IDENTIFIER, "pinning.icns", "Pinning"},
    {PIN_FAILED_BADGE_IDENTIFIER, "pinfailed.icns", "Failed to pin"},
    {REMOTE_UPLOAD_BADGE_IDENTIFIER, "remoteupload.icns", "Another user is still uploading file changes to the cloud."},
    {REMOTE_UPLOAD_STUCK_BADGE_IDENTIFIER, "remoteuploadstuck.icns",
     "Another user\u2019s file upload is stuck or too slow."},
    {VIRTUAL_DIR_BADGE_IDENTIFIER, "virtualfolder.icns", "Restricted-view folder"},
}};

constexpr const char* kMenuImage = "logo.icns";

// Gives "{(a, b)}" for two URLs and "{()}" for an empty set.
std::string describe(const std::set<findersync::URL>& urls) {
  std::string text = "{(";
  const char* separator = "";
  for (const auto& url : urls) {
    text += separator + url.absoluteString();
    separator = ", ";
  }
  return text + ")}";
}

// A port is a whole number a TCP endpoint can have; anything else in the reply is ignored.
std::optional<int> portFrom(const nlohmann::json& value) {
  // True for signed and unsigned values alike. An unsigned value too large for long long turns
  // negative in the conversion and then fails the range test.
  if (value.is_number_integer()) {
    const auto port = value.get<long long>();
    if (port >= 1 && port <= 65535) return static_cast<int>(port);
  } else if (value.is_number_float()) {
    const double port = value.get<double>();
    // 8080.0 is accepted and 8080.5 is not. The range is tested before the cast, since converting
    // an out-of-range double to int is undefined.
    if (std::isfinite(port) && port == std::floor(port) && port >= 1 && port <= 65535) return static_cast<int>(port);
  }
  return std::nullopt;
}

} // namespace

FinderSync::FinderSync(findersync::ExtensionContext& context, Options options, ConstructionKey)
    : FIFinderSync(context), options_(std::move(options)) {}

// Construction takes two steps because the loops call shared_from_this, which works only once a
// shared_ptr owns the object. If construction or badge registration throws, the caller gets a null
// pointer; a failure inside a loop's first pass is caught by that loop's own guard.
std::shared_ptr<FinderSync> FinderSync::create(findersync::ExtensionContext& context, Options options) {
  return context.mainQueue.sync([&]() -> std::shared_ptr<FinderSync> {
    return guarded(
        "init",
        [&] {
          auto self = std::make_shared<FinderSync>(context, std::move(options), ConstructionKey{});
          self->initUnguarded();
          return self;
        },
        std::shared_ptr<FinderSync>());
  });
}

void FinderSync::initUnguarded() {
  systemLog(fmt::format("ORVEL: {} launched from {} ; compiled at {}", "-[FinderSync initUnguarded]",
                        mainBundle().bundlePath().string(), __DATE__));
  for (const auto& badge : kBadges) {
    defaultController().setBadgeImage(mainBundle().imageForResource(badge.resource), badge.label,
                                      std::string(badge.identifier));
  }
  daemons_.clear();
  // Discovery goes first so that the other loops' first passes already find daemons with their
  // mount points. Each call runs one pass at once and then books the next.
  pollCheckDaemons();
  pollEntriesStateLoop();
  pollPinningLoop();
  pollFolderConsistencyLoop();
}

// Discovery.

void FinderSync::pollCheckDaemons() {
  guarded("pollCheckDaemons", [&] { pollCheckDaemonsUnguarded(); });
}

// The order matters: the ports decide which daemons exist, updateStatus reads their mount points,
// and only then can the watched folders be worked out.
void FinderSync::pollCheckDaemonsUnguarded() {
  checkDaemonPorts();
  for (auto& [endpoint, daemon] : daemons_) daemon->updateStatus();
  adjustMountPoints();
  // Booked after the work is done, so passes of this loop do not overlap. The pending callback
  // holds a shared reference and so keeps the object alive until it runs.
  mainQueue().asyncAfter(kDiscoveryInterval, [self = shared_from_this()] { self->pollCheckDaemons(); });
}

// Applies only the difference to the table, so daemons that stay keep their index and pinnings.
// Going from {8001, 8002} to {8002, 8003} adds 8003, removes 8001 and leaves 8002 alone. On the
// first pass discoveredPorts_ is unset and every reported port counts as added.
void FinderSync::checkDaemonPorts() {
  auto ports = getOrvelDaemonPorts();
  if (discoveredPorts_ && *discoveredPorts_ == ports) return;
  std::set<int> added;
  std::set<int> removed;
  for (int port : ports) {
    if (!discoveredPorts_ || !discoveredPorts_->contains(port)) added.insert(port);
  }
  if (discoveredPorts_) {
    for (int port : *discoveredPorts_) {
      if (!ports.contains(port)) removed.insert(port);
    }
  }
  addDaemons(added);
  removeDaemons(removed);
  // Stored last: if adding or removing throws, the old set remains and the next comparison finds
  // the same difference. Repeating is harmless, since known endpoints are skipped and erasing an
  // absent one does nothing.
  discoveredPorts_ = std::move(ports);
}

// A failed request, a malformed reply and a reply without a port list all give the empty set,
// which checkDaemonPorts takes as no daemons running. Duplicate ports collapse in the set.
std::set<int> FinderSync::getOrvelDaemonPorts() {
  std::set<int> ports;
  const auto transfer = HttpClient::send("GET", options_.discoveryAddress);
  if (transfer.failed) return ports;
  const auto reply = parseJsonReply(transfer.body);
  if (!reply.is_object()) return ports;
  const auto list = reply.find("ports");
  if (list == reply.end() || !list->is_array()) return ports;
  for (const auto& value : *list) {
    if (auto port = portFrom(value)) ports.insert(*port);
  }
  return ports;
}

std::string FinderSync::endpointForPort(int port) const { return fmt::format("{}:{}", LOCAL_HOST_ADDR, port); }

void FinderSync::addDaemons(const std::set<int>& ports) {
  for (int port : ports) {
    auto endpoint = endpointForPort(port);
    if (daemons_.contains(endpoint)) continue;
    // Held by pointer, so a daemon's address stays the same while the table changes around it.
    daemons_.emplace(endpoint, std::make_unique<OrvelDaemon>(endpoint));
    systemLog(fmt::format("ORVEL: Added daemon with endpoint: {}", endpoint));
  }
}

void FinderSync::removeDaemons(const std::set<int>& ports) {
  for (int port : ports) {
    const auto endpoint = endpointForPort(port);
    daemons_.erase(endpoint);
    systemLog(fmt::format("ORVEL: Removed daemon with endpoint: {}", endpoint));
  }
}

// Daemons without a mount point add no folder. Finder is told only when the set differs from the
// one it has.
void FinderSync::adjustMountPoints() {
  std::set<URL> roots;
  for (const auto& [endpoint, daemon] : daemons_) {
    if (daemon->root()) roots.insert(*daemon->root());
  }
  if (roots == defaultController().directoryURLs()) return;
  // Built before the set is moved away on the next line.
  const auto description = describe(roots);
  defaultController().setDirectoryURLs(std::move(roots));
  systemLog(fmt::format("ORVEL: directoryUrls changed: {}", description));
}

// Picks the daemon with the longest mount point containing the path: with roots /Volumes/Data and
// /Volumes/Data/Sub, the path /Volumes/Data/Sub/x goes to the second. With equal roots the first
// in table order wins. The match is case-sensitive. The result is not owned by the caller and
// lasts only until removeDaemons drops that daemon; null means no daemon holds the path.
OrvelDaemon* FinderSync::daemonForPath(std::string_view path) const {
  OrvelDaemon* owner = nullptr;
  std::size_t ownerLength = 0;
  for (const auto& [endpoint, daemon] : daemons_) {
    if (!daemon->root()) continue;
    const std::string& root = daemon->root()->path();
    if (!path.starts_with(root)) continue;
    // /Volumes/Data owns /Volumes/Data/x but not /Volumes/Data2/x.
    const bool atBoundary = path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
    if (!atBoundary) continue;
    if (owner == nullptr || root.size() > ownerLength) {
      owner = daemon.get();
      ownerLength = root.size();
    }
  }
  return owner;
}

// The other loops.

void FinderSync::pollEntriesStateLoop() {
  guarded("pollEntriesStateLoop", [&] { pollEntriesStateLoopUnguarded(); });
}

void FinderSync::pollEntriesStateLoopUnguarded() {
  for (auto& [endpoint, daemon] : daemons_) daemon->refreshBadges(defaultController());
  mainQueue().asyncAfter(kEntriesStateInterval, [self = shared_from_this()] { self->pollEntriesStateLoop(); });
}

void FinderSync::pollPinningLoop() {
  guarded("pollPinningLoop", [&] { pollPinningLoopUnguarded(); });
}

void FinderSync::pollPinningLoopUnguarded() {
  // A failing daemon must not stop the menu's pinning information for good.
  guarded("refreshPinnings", [&] {
    for (auto& [endpoint, daemon] : daemons_) daemon->refreshPinnings();
  });
  // Can call the unguarded form because the work above has its own guard, so this line is reached
  // even after a daemon has thrown.
  mainQueue().asyncAfter(kPinningInterval, [self = shared_from_this()] { self->pollPinningLoopUnguarded(); });
}

void FinderSync::pollFolderConsistencyLoop() {
  guarded("pollFolderConsistencyLoop", [&] { pollFolderConsistencyLoopUnguarded(); });
}

void FinderSync::pollFolderConsistencyLoopUnguarded() {
  for (auto& [endpoint, daemon] : daemons_) daemon->checkFolderConsistency();
  mainQueue().asyncAfter(kFolderConsistencyInterval,
                         [self = shared_from_this()] { self->pollFolderConsistencyLoop(); });
}

// Finder's calls. Each hops onto the main queue first, so the tables have one owner.

void FinderSync::beginObservingDirectoryAtURL(const URL& url) {
  mainQueue().sync([&] { guarded("beginObservingDirectoryAtURL", [&] { beginObservingDirectoryAtURLUnguarded(url); }); });
}

// Nothing is recorded when a folder opens; entries join the index one at a time as Finder asks for
// their badges.
void FinderSync::beginObservingDirectoryAtURLUnguarded(const URL&) {}

void FinderSync::endObservingDirectoryAtURL(const URL& url) {
  mainQueue().sync([&] { guarded("endObservingDirectoryAtURL", [&] { endObservingDirectoryAtURLUnguarded(url); }); });
}

// Forgets the entries directly inside the closed folder, so later badge passes stop asking the
// daemon about them.
void FinderSync::endObservingDirectoryAtURLUnguarded(const URL& url) {
  if (!url.hasPath()) return;
  if (auto* daemon = daemonForPath(url.path())) daemon->deleteAllFilesForURL(url);
}

void FinderSync::requestBadgeIdentifierForURL(const URL& url) {
  mainQueue().sync(
      [&] { guarded("requestBadgeIdentifierForURL", [&] { requestBadgeIdentifierForURLUnguarded(url); }); });
}

// Sets no badge itself. The daemon only records the entry, and the next pass of
// pollEntriesStateLoop fetches its state and sets the badge.
void FinderSync::requestBadgeIdentifierForURLUnguarded(const URL& url) {
  if (!url.hasPath()) return;
  if (auto* daemon = daemonForPath(url.path())) daemon->requestBadgeIdentifierForURL(url);
}

// The context menu.

std::unique_ptr<findersync::Menu> FinderSync::menuForMenuKind(findersync::MenuKind kind) {
  return mainQueue().sync([&] {
    return guarded("menuForMenuKind", [&] { return menuForMenuKindUnguarded(kind); }, std::unique_ptr<Menu>());
  });
}

// Returns null for other menu kinds and when the first selected item lies outside every daemon,
// but an empty menu when nothing is selected.
std::unique_ptr<findersync::Menu> FinderSync::menuForMenuKindUnguarded(findersync::MenuKind kind) {
  if (kind != findersync::MenuKind::contextualMenuForItems) return nullptr;
  auto menu = std::make_unique<Menu>("");
  const auto selected = defaultController().selectedItemURLs();
  if (selected.empty()) return menu;
  if (daemonForPath(selected.front().path()) == nullptr) return nullptr;
  addMenuItems(selected, *menu);
  return menu;
}

void FinderSync::addMenuItems(const std::vector<URL>& urls, Menu& menu) {
  // Each item is taken relative to its own daemon; an item outside every daemon
  // has nothing to pin.
  Selection selection;
  for (const auto& url : urls) {
    if (auto* daemon = daemonForPath(url.path())) selection.emplace_back(daemon, daemon->pathFromOrvelRoot(url.path()));
  }
  // Tests the number of selected URLs, not of those that matched. With one URL, selection cannot
  // be empty, because menuForMenuKindUnguarded has already found a daemon for the first item. Two
  // items of which one is outside still take the multiple path and get no "Copy link".
  if (urls.size() == 1) {
    addSinglePathSelection(selection.front().second, menu, *selection.front().first);
    addShareLinkSelection(selection.front().second, menu);
  } else {
    addMultiplePathsSelection(selection, menu);
  }
}

void FinderSync::addSinglePathSelection(const std::string& relativePath, Menu& menu, const OrvelDaemon& daemon) {
  // An empty relative path is the mount point itself, which gets both choices whatever is pinned
  // below it.
  const int flags = relativePath.empty() ? (kOfferPin | kOfferUnpin) : daemon.pinStatusFor(relativePath);
  addMenuForPinningDisplay(flags, menu);
}

void FinderSync::addMultiplePathsSelection(const Selection& selection, Menu& menu) {
  int flags = 0;
  // The flags are merged, so an action appears if at least one item allows it;
  // addMenuForPinningDisplay settles the conflicts.
  for (const auto& [daemon, relativePath] : selection) flags |= daemon->pinStatusFor(relativePath);
  addMenuForPinningDisplay(flags, menu);
}

FinderSync::MenuItem& FinderSync::addItem(Menu& menu, std::string title, std::string selector,
                                          void (FinderSync::*action)(const MenuItem&)) {
  // A weak reference, so an open menu does not keep the extension alive; a click after it has gone
  // does nothing.
  std::weak_ptr<FinderSync> target = weak_from_this();
  auto& item = menu.addItemWithTitle(
      std::move(title), std::move(selector),
      [target, action](const MenuItem& sender) {
        if (auto self = target.lock()) (self.get()->*action)(sender);
      },
      "");
  item.setImage(mainBundle().imageForResource(kMenuImage));
  return item;
}

// An enabled "Unpin" wins over a disabled one, and the disabled one appears only when "Pin" is not
// offered. Merging kOfferPin with kShowUnpinDisabled thus gives "Pin" alone.
void FinderSync::addMenuForPinningDisplay(int flags, Menu& menu) {
  if (flags & kOfferPin) addItem(menu, "Pin", "startPinningAction:", &FinderSync::startPinningAction);
  if (flags & kOfferUnpin) {
    addItem(menu, "Unpin", "stopPinningAction:", &FinderSync::stopPinningAction);
  } else if ((flags & kShowUnpinDisabled) && !(flags & kOfferPin)) {
    addItem(menu, "Unpin", "stopPinningAction:", &FinderSync::stopPinningAction).setEnabled(false);
  }
}

void FinderSync::addShareLinkSelection(const std::string&, Menu& menu) { addMenuForShareLinkDisplay(menu); }

void FinderSync::addMenuForShareLinkDisplay(Menu& menu) {
  addItem(menu, "Copy link", "getOrvelnetAction:", &FinderSync::getOrvelnetAction);
}

// Menu actions.

void FinderSync::startPinningAction(const MenuItem&) {
  mainQueue().sync([&] { guarded("startPinningAction", [&] { pinSelectedItems(); }); });
}

void FinderSync::stopPinningAction(const MenuItem&) {
  mainQueue().sync([&] { guarded("stopPinningAction", [&] { deleteSelectedPinnings(); }); });
}

void FinderSync::getOrvelnetAction(const MenuItem&) {
  mainQueue().sync([&] { guarded("getOrvelnetAction", [&] { executeGetOrvelnetMethod(); }); });
}

// Reads the selection again at the click rather than using the one the menu was built from, so it
// repeats the check on the first item. Items outside every daemon are skipped.
void FinderSync::pinSelectedItems() {
  const auto selected = defaultController().selectedItemURLs();
  if (selected.empty() || daemonForPath(selected.front().path()) == nullptr) return;
  // One pin URL names one file system, so each daemon gets its own items.
  std::vector<std::pair<OrvelDaemon*, std::vector<URL>>> groups;
  for (const auto& url : selected) {
    auto* daemon = daemonForPath(url.path());
    if (daemon == nullptr) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == daemon; });
    // Inserting may move the vector's storage, so the iterator must be taken from insert's result.
    if (group == groups.end()) group = groups.insert(groups.end(), {daemon, {}});
    group->second.push_back(url);
  }
  for (auto& [daemon, urls] : groups) daemon->pinSelectedItems(urls, urlOpener());
}

void FinderSync::deleteSelectedPinnings() {
  const auto selected = defaultController().selectedItemURLs();
  if (selected.empty() || daemonForPath(selected.front().path()) == nullptr) return;
  // Each item goes to the daemon that holds it, with its own relative path.
  for (const auto& url : selected) {
    if (auto* daemon = daemonForPath(url.path())) daemon->deleteSelectedPinnings({url});
  }
}

void FinderSync::executeGetOrvelnetMethod() {
  const auto selected = defaultController().selectedItemURLs();
  if (selected.empty()) return;
  const auto& path = selected.front().path();
  auto* daemon = daemonForPath(path);
  if (daemon == nullptr) return;
  // Fetched before the pasteboard is cleared: getOrvelnetForPath throws when there is no entry or
  // no file-system name, and the user's old clipboard then survives. Only the first selected item
  // gets a link.
  auto link = daemon->getOrvelnetForPath(path);
  generalPasteboard().clearContents();
  generalPasteboard().setString(std::move(link), findersync::PasteboardTypeString);
}

} // namespace orvelfinder
