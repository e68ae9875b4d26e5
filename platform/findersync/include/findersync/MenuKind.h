#pragma once

namespace findersync {

// Which menu Finder asks the extension for.
enum class MenuKind {
  contextualMenuForItems = 0,
  contextualMenuForContainer = 1,
  contextualMenuForSidebar = 2,
  toolbarItemMenu = 3,
};

} // namespace findersync
