/*
 * Holds what is known of one daemon and talks to it over HTTP: its mount point and name, the
 * entries Finder has asked about with their last states, and the pinned paths. updateStatus must
 * find a linked daemon before badges or pinnings are refreshed. Finder's paths are first made
 * relative to the mount point, and these relative paths are the keys of both tables. Polling keeps
 * the tables current, menu flags are read from them without a request, and pin and share links are
 * built from the daemon's name.
 */
#include "orvelfinder/OrvelDaemon.h"

#include "findersync/SystemLog.h"
#include "orvelfinder/Constants.h"
#include "orvelfinder/HttpClient.h"
#include "orvelfinder/JsonReply.h"
#include "orvelfinder/MenuFlags.h"
#include "orvelfinder/OrvelDaemonError.h"
#include "orvelfinder/PathEncoding.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <set>

namespace orvelfinder {
namespace {

using Json = nlohmann::json;

// Peer replies are parsed without exceptions: anything malformed is simply absent.
Json parseJson(std::string_view body) { return parseJsonReply(body); }

// The view points into the object's own string, so the object must outlive it.
std::optional<std::string_view> textField(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

bool fieldEquals(const Json& object, std::string_view key, std::string_view value) {
  auto text = textField(object, key);
  return text && *text == value;
}

// Compares by Unicode case folding, not byte by byte, so accented and non-Latin letters match
// across case too.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  const auto left = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  const auto right = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return left.caseCompare(right, U_FOLD_CASE_DEFAULT) == 0;
}

std::string lastComponent(std::string_view relativePath) {
  const auto slash = relativePath.rfind('/');
  return std::string(slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1));
}

// A text id is used without quotes, while a number such as 42 is written out as JSON. Invalid
// UTF-8 is replaced, where dump would otherwise throw.
std::string idText(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  return id.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

OrvelDaemon::OrvelDaemon(std::string endpoint) : endpoint_(std::move(endpoint)) {}

HttpResponse OrvelDaemon::HttpRequest(std::string_view method, const std::string& url) {
  const auto transfer = HttpClient::send(method, url);
  HttpResponse response;
  if (transfer.failed) return response;
  response.code = transfer.status;
  // The body is kept for status 200 only, so an error page cannot be taken for an entry.
  if (response.code == 200) response.body = transfer.body;
  return response;
}

// Both values start out empty and are filled only from a reply in state "Linked", so a failed
// request or a malformed reply leaves the daemon without mount point and name.
void OrvelDaemon::updateStatus() {
  std::optional<std::string> mountPoint;
  std::optional<std::string> name;
  const auto transfer = HttpClient::send("GET", endpoint_ + "/app/status");
  if (!transfer.failed) {
    const auto reply = parseJson(transfer.body);
    const auto clientState = reply.is_object() ? reply.find("clientState") : reply.end();
    if (clientState != reply.end() && fieldEquals(*clientState, "state", "Linked")) {
      // Only an absolute path can be a mount point; anything else would claim every path.
      if (auto point = textField(reply, "mountPoint"); point && point->starts_with('/')) mountPoint = std::string(*point);
      if (auto fileSystem = reply.find("fileSystem"); fileSystem != reply.end()) {
        if (auto text = textField(*fileSystem, "name")) name = std::string(*text);
      }
    }
  }
  std::optional<URL> newRoot;
  if (mountPoint) newRoot = URL::fileURLWithPath(*mountPoint);
  // False when either root is absent. The index keys are relative to the root, so they mean
  // nothing once it changes or disappears, and the index is then cleared.
  const bool same = newRoot && root_ && newRoot->path() == root_->path();
  root_ = std::move(newRoot);
  quarvo_ = std::move(name);
  if (!same) index_.clear();
}

void OrvelDaemon::requestBadgeIdentifierForURL(const URL& url) {
  // An empty object counts as clean in fsEntryStatusToBadge. Overwriting an older state with it
  // makes the next refresh set the badge again if the entry is not clean.
  index_.insert_or_assign(pathFromOrvelRoot(url.path()), Json::object());
}

void OrvelDaemon::deleteAllFilesForURL(const URL& url) { deleteAllFilesInFolder(pathFromOrvelRoot(url.path())); }

// Removes direct children only: for "a" it drops "a/b" but keeps "a" and "a/b/c". The empty folder
// stands for the mount point and drops top-level entries such as "x".
void OrvelDaemon::deleteAllFilesInFolder(const std::string& folder) {
  for (auto entry = index_.begin(); entry != index_.end();) {
    // The mount point's own entry is not inside any folder.
    if (!entry->first.empty() && parentOf(entry->first) == folder) {
      entry = index_.erase(entry);
    } else {
      ++entry;
    }
  }
}

std::string OrvelDaemon::prepareGetFsEntryStateRequest(const std::vector<std::string>& entries) {
  // Linux file names need not be UTF-8; such a name must not stop the whole pass.
  return Json{{"entries", entries}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// No value means a malformed reply; a valid but empty list comes back as an empty vector.
std::optional<std::vector<Json>> OrvelDaemon::parseHaveDirtyDataResJson(std::string_view body) {
  const auto reply = parseJson(body);
  if (!reply.is_object()) return std::nullopt;
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_array()) return std::nullopt;
  return result->get<std::vector<Json>>();
}

std::optional<std::vector<Json>> OrvelDaemon::awaitGetStateForEntries(const std::vector<std::string>& entries) {
  const auto transfer = HttpClient::send("POST", endpoint_ + "/fsEntry/state", prepareGetFsEntryStateRequest(entries));
  if (transfer.failed) return std::nullopt;
  return parseHaveDirtyDataResJson(transfer.body);
}

// The order of the tests is the priority, since Finder gets one badge per entry: an entry both
// dirty and pinned shows as flushing. Missing or unknown values fall through to clean.
std::string OrvelDaemon::fsEntryStatusToBadge(const Json& state) {
  if (!state.is_object() || state.empty()) return std::string(CLEAN_BADGE_IDENTIFIER);
  if (fieldEquals(state, "IsDirty", "yes")) return std::string(FLUSHING_BADGE_IDENTIFIER);
  if (fieldEquals(state, "RemoteUpload", "yes")) return std::string(REMOTE_UPLOAD_BADGE_IDENTIFIER);
  if (fieldEquals(state, "RemoteUpload", "stuck")) return std::string(REMOTE_UPLOAD_STUCK_BADGE_IDENTIFIER);
  if (fieldEquals(state, "IsVirtual", "yes")) return std::string(VIRTUAL_DIR_BADGE_IDENTIFIER);
  if (fieldEquals(state, "PinState", "Pinned")) return std::string(PINNED_BADGE_IDENTIFIER);
  if (fieldEquals(state, "PinState", "Pinning")) return std::string(PINNING_BADGE_IDENTIFIER);
  if (fieldEquals(state, "PinState", "Failed")) return std::string(PIN_FAILED_BADGE_IDENTIFIER);
  return std::string(CLEAN_BADGE_IDENTIFIER);
}

void OrvelDaemon::refreshBadges(findersync::FinderSyncController& controller) {
  if (!root_ || index_.empty()) return;
  // The reply carries no paths that are read here; states are matched to keys by position. This
  // copy fixes the order that was sent.
  std::vector<std::string> keys;
  keys.reserve(index_.size());
  for (const auto& entry : index_) keys.push_back(entry.first);

  const auto states = awaitGetStateForEntries(keys);
  if (!states || states->empty()) {
    findersync::systemLog("ORVEL: Empty result array returned");
    return;
  }
  // With a different count the positions can no longer be trusted to match, so the pass changes
  // nothing.
  if (states->size() != keys.size()) return;

  const std::string& rootPath = root_->path();
  // Avoids a double slash when the mount point is "/" itself.
  const std::string_view separator = rootPath.ends_with('/') ? "" : "/";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto entry = index_.find(keys[i]);
    if (entry == index_.end()) continue;
    const auto newBadge = fsEntryStatusToBadge((*states)[i]);
    // Compares badges, not raw states, so Finder is called only for a visible change. A new entry
    // holding {} that turns out to be pinned goes from clean to pinned and is sent. The stored
    // state is replaced only along with the badge.
    if (newBadge == fsEntryStatusToBadge(entry->second)) continue;
    entry->second = (*states)[i];
    controller.setBadgeIdentifier(newBadge, URL::fileURLWithPath(fmt::format("{}{}{}", rootPath, separator, keys[i])));
  }
}

// No value is returned only for text that does not parse, and refreshPinnings then keeps its old
// table. Valid JSON without a pinnedEntries list gives an empty table, which replaces the old one.
// If a path occurs twice, the last one counts.
std::optional<std::map<std::string, bool>> OrvelDaemon::parsePinningPathsFromJson(std::string_view body) {
  const auto reply = parseJson(body);
  if (reply.is_discarded()) return std::nullopt;
  std::map<std::string, bool> pinnings;
  if (!reply.is_object()) return pinnings;
  const auto entries = reply.find("pinnedEntries");
  if (entries == reply.end() || !entries->is_array()) return pinnings;
  for (const auto& element : *entries) {
    const auto path = textField(element, "path");
    if (!path) continue;
    bool artificial = false;
    if (auto flag = element.find("artificial"); flag != element.end()) {
      // The flag may be a boolean or a number, where nonzero means true; other types leave it
      // false.
      if (flag->is_boolean()) artificial = flag->get<bool>();
      if (flag->is_number()) artificial = flag->get<double>() != 0;
    }
    pinnings.insert_or_assign(std::string(*path), artificial);
  }
  return pinnings;
}

void OrvelDaemon::refreshPinnings() {
  if (!root_) return;
  const auto transfer = HttpClient::send("GET", endpoint_ + "/pin");
  if (transfer.failed || transfer.status != 200) return;
  if (auto pinnings = parsePinningPathsFromJson(transfer.body)) pinnings_ = std::move(*pinnings);
}

bool OrvelDaemon::awaitGetFolderExists(const std::string& folder) {
  // The daemon reads the folder as it stands: it is sent without any encoding.
  const auto transfer = HttpClient::send("GET", fmt::format("{}/files/{}?types=link", endpoint_, folder));
  // A daemon that does not answer cannot say the folder is gone.
  return transfer.failed || transfer.status == 200;
}

void OrvelDaemon::checkFolderConsistency() {
  // Collected before deleting, because deleteAllFilesInFolder erases from index_, which must not
  // happen while it is being walked. The set also limits the requests to one per folder.
  std::set<std::string> folders;
  for (const auto& entry : index_) folders.insert(parentOf(entry.first));
  for (const auto& folder : folders) {
    if (!awaitGetFolderExists(folder)) deleteAllFilesInFolder(folder);
  }
}

// Cuts the root off by length, so the caller must already know that the path lies under it; only
// equality with the root is tested, ignoring case. With root /Volumes/Data (13 characters) skip is
// 14, and /Volumes/Data/a/b gives "a/b". The root itself gives an empty string, and without a root
// the path comes back unchanged.
std::string OrvelDaemon::pathFromOrvelRoot(std::string_view path) const {
  if (!root_) return std::string(path);
  const std::string& rootPath = root_->path();
  if (equalIgnoringCase(path, rootPath)) return {};
  const std::size_t skip = rootPath.ends_with('/') ? rootPath.size() : rootPath.size() + 1;
  if (path.size() <= skip) return {};
  return std::string(path.substr(skip));
}

bool OrvelDaemon::isPathParentOf(std::string_view parent, std::string_view child) {
  if (parent.empty()) return true;
  std::string prefix(parent);
  // The added slash keeps "a" from counting as parent of "ab", and a path from counting as its own
  // parent.
  if (!prefix.ends_with('/')) prefix.push_back('/');
  return child.starts_with(prefix);
}

// "a/b/c" gives "a/b"; a top-level name gives the empty string, which stands for the mount point.
std::string OrvelDaemon::parentOf(std::string_view relativePath) {
  const auto slash = relativePath.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(relativePath.substr(0, slash));
}

// The first related pinning decides. With only "a/b" pinned, "a/b" offers Unpin (shown disabled if
// artificial), "a/b/c" shows it disabled because the pin sits on a parent, "a" offers both, and
// the unrelated "x" offers Pin. A virtual folder is never offered Pin: "a" would then offer only
// Unpin, and "x" would show it disabled.
int OrvelDaemon::pinStatusFor(const std::string& relativePath) const {
  const auto observed = index_.find(relativePath);
  const bool isVirtual = observed != index_.end() && fieldEquals(observed->second, "IsVirtual", "yes");
  for (const auto& [pinned, artificial] : pinnings_) {
    if (pinned.empty()) continue;
    if (pinned == relativePath) return artificial ? kShowUnpinDisabled : kOfferUnpin;
    if (isPathParentOf(pinned, relativePath)) return kShowUnpinDisabled;
    if (isPathParentOf(relativePath, pinned)) return isVirtual ? kOfferUnpin : kOfferPin | kOfferUnpin;
  }
  return isVirtual ? kShowUnpinDisabled : kOfferPin;
}

std::string OrvelDaemon::pinURLFor(const std::vector<URL>& urls) const {
  if (!quarvo_) throw OrvelDaemonError(OrvelDaemonError::Code::notLinked, "No file system name for " + endpoint_);
  std::string url = fmt::format("orvel://{}/fs/pin?paths=", *quarvo_);
  // Items are joined as /first:/second. encodePath turns slashes and colons within a path into %2F
  // and %3A, so "b/c" becomes /b%2Fc and the separators stay unambiguous. The last colon is
  // removed below.
  for (const auto& item : urls) url += fmt::format("/{}:", encodePath(pathFromOrvelRoot(item.path())));
  if (!urls.empty()) url.pop_back();
  return url;
}

void OrvelDaemon::pinSelectedItems(const std::vector<URL>& urls, findersync::URLOpener& opener) {
  // The handler's outcome is not ours to judge: the next pinning pass shows it.
  opener.open(pinURLFor(urls));
}

bool OrvelDaemon::sendPinFor(const std::string& relativePath, std::string_view method) {
  const auto transfer = HttpClient::send(method, fmt::format("{}/pin?path={}", endpoint_, encodePath(relativePath)));
  return !transfer.failed && transfer.status == 200;
}

void OrvelDaemon::deleteSelectedPinnings(const std::vector<URL>& urls) {
  for (const auto& url : urls) {
    const auto relativePath = pathFromOrvelRoot(url.path());
    // The local entry goes only after the daemon has confirmed, so the menu is right before the
    // next pinning pass; after a failure the entry stays.
    if (sendPinFor(relativePath, "DELETE")) pinnings_.erase(relativePath);
  }
}

std::optional<OrvelDaemon::Json> OrvelDaemon::orvelPathToId(const std::string& relativePath) {
  const auto response = HttpRequest("GET", fmt::format("{}/fsEntry?path={}", endpoint_, encodePath(relativePath)));
  if (response.code != 200 || !response.body) return std::nullopt;
  auto entry = parseJson(*response.body);
  if (!entry.is_object()) return std::nullopt;
  return entry;
}

// Throws when the daemon has no entry or id for the path, or when its file-system name is unknown;
// the guard around the menu action logs it. A file "a/report.txt" with id 42 gives a link ending
// in /file/42/report%2Etxt?reveal=true, while a directory's link has no query.
std::string OrvelDaemon::getOrvelnetForPath(std::string_view path) {
  const auto relativePath = pathFromOrvelRoot(path);
  const auto entry = orvelPathToId(relativePath);
  if (!entry || !entry->contains("id")) {
    throw OrvelDaemonError(OrvelDaemonError::Code::entryNotFound, "No entry at " + endpoint_ + " for " + relativePath);
  }
  if (!quarvo_) throw OrvelDaemonError(OrvelDaemonError::Code::notLinked, "No file system name for " + endpoint_);
  const bool directory = fieldEquals(*entry, "type", "directory");
  return fmt::format("orvel://{}/file/{}/{}{}", *quarvo_, idText(entry->at("id")),
                     encodePath(lastComponent(relativePath)), directory ? "" : "?reveal=true");
}

} // namespace orvelfinder
