#pragma once

#include "findersync/Bundle.h"
#include "findersync/FinderSyncController.h"
#include "findersync/MainQueue.h"
#include "findersync/Pasteboard.h"
#include "findersync/URLOpener.h"

namespace findersync {

// The host services an extension reaches: its default controller, the main queue,
// the general pasteboard, URL opening and its own bundle. Owned by the host.
struct ExtensionContext {
  MainQueue& mainQueue;
  FinderSyncController& controller;
  Pasteboard& generalPasteboard;
  URLOpener& opener;
  const Bundle& mainBundle;
};

} // namespace findersync
