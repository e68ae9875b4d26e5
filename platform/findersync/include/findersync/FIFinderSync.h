/*
 * Gives an extension empty default callbacks to override and protected shortcuts to the host's
 * services. The host calls in through the virtual methods, and the extension calls back out
 * through the accessors, which forward to one shared context.
 */
#pragma once

#include "findersync/ExtensionContext.h"
#include "findersync/Menu.h"
#include "findersync/MenuKind.h"
#include "findersync/URL.h"

#include <memory>

namespace findersync {

// Base of an extension's principal class. The host calls these on its main queue.
class FIFinderSync {
public:
  explicit FIFinderSync(ExtensionContext& context) : context_(context) {}
  virtual ~FIFinderSync() = default;
  FIFinderSync(const FIFinderSync&) = delete;
  FIFinderSync& operator=(const FIFinderSync&) = delete;

  virtual void beginObservingDirectoryAtURL(const URL&) {}
  virtual void endObservingDirectoryAtURL(const URL&) {}
  virtual void requestBadgeIdentifierForURL(const URL&) {}
  // No menu is a valid answer.
  virtual std::unique_ptr<Menu> menuForMenuKind(MenuKind) { return nullptr; }

protected:
  FinderSyncController& defaultController() const noexcept { return context_.controller; }
  MainQueue& mainQueue() const noexcept { return context_.mainQueue; }
  Pasteboard& generalPasteboard() const noexcept { return context_.generalPasteboard; }
  URLOpener& urlOpener() const noexcept { return context_.opener; }
  const Bundle& mainBundle() const noexcept { return context_.mainBundle; }

private:
  // Held by reference and not owned: the context and the services it refers to must outlive this
  // object, including any use of the accessors in a derived destructor.
  ExtensionContext& context_;
};

} // namespace findersync
