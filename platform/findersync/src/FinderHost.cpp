/*
 * Owns the services and the extension, and passes each call to the extension through the main
 * queue's sync. Such a call runs inline on the main thread; from another thread it blocks until
 * the main thread serves the queue. Selection changes go straight to the controller instead, which
 * has its own lock.
 */
#include "findersync/FinderHost.h"

namespace findersync {

FinderHost::FinderHost(FinderHostOptions options)
    : mainQueue_(std::move(options.clock)), opener_(std::move(options.openerPath)),
      bundle_(std::move(options.bundlePath), std::move(options.resourcePath)),
      context_{mainQueue_, controller_, pasteboard_, opener_, bundle_} {}

FinderHost::~FinderHost() {
  // Scheduled work holds the extension; drop it before the services it uses go.
  mainQueue_.cancelAll();
  extension_.reset();
}

bool FinderHost::load(const Factory& factory) {
  extension_ = mainQueue_.sync([&] { return factory(context_); });
  return extension_ != nullptr;
}

void FinderHost::beginObservingDirectory(const URL& url) {
  mainQueue_.sync([&] {
    // Tested inside the queued work, so the check and the call happen together on the main thread.
    if (extension_) extension_->beginObservingDirectoryAtURL(url);
  });
}

void FinderHost::endObservingDirectory(const URL& url) {
  mainQueue_.sync([&] {
    if (extension_) extension_->endObservingDirectoryAtURL(url);
  });
}

void FinderHost::requestBadgeIdentifier(const URL& url) {
  mainQueue_.sync([&] {
    if (extension_) extension_->requestBadgeIdentifierForURL(url);
  });
}

std::unique_ptr<Menu> FinderHost::menu(MenuKind kind) {
  return mainQueue_.sync([&]() -> std::unique_ptr<Menu> {
    if (!extension_) return nullptr;
    return extension_->menuForMenuKind(kind);
  });
}

void FinderHost::select(std::vector<URL> items, std::optional<URL> targeted) {
  controller_.setSelection(std::move(targeted), std::move(items));
}

void FinderHost::choose(const MenuItem& item) {
  mainQueue_.sync([&] { item.perform(); });
}

void FinderHost::setObserver(HostObserver observer) {
  controller_.setObserver(observer);
  pasteboard_.setObserver(observer);
  opener_.setObserver(std::move(observer));
}

} // namespace findersync
