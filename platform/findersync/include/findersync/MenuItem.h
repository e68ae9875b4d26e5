#pragma once

#include "findersync/Image.h"

#include <functional>
#include <optional>
#include <string>

namespace findersync {

// One entry of a menu. The action is what choosing the item runs; its selector
// name says which method of the extension that is.
class MenuItem {
public:
  using Action = std::function<void(const MenuItem& sender)>;

  MenuItem(std::string title, std::string selector, Action action, std::string keyEquivalent);

  const std::string& title() const noexcept { return title_; }
  const std::string& selector() const noexcept { return selector_; }
  const std::string& keyEquivalent() const noexcept { return keyEquivalent_; }
  const std::optional<Image>& image() const noexcept { return image_; }
  bool isEnabled() const noexcept { return enabled_; }

  void setImage(std::optional<Image> image) { image_ = std::move(image); }
  void setEnabled(bool enabled) noexcept { enabled_ = enabled; }

  // Runs the action with this item as sender; a disabled item does nothing.
  void perform() const;

private:
  std::string title_;
  std::string selector_;
  Action action_;
  std::string keyEquivalent_;
  std::optional<Image> image_;
  bool enabled_ = true;
};

} // namespace findersync
