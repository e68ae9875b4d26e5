#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace sharedfilelist {

// One entry of a list snapshot: a line "<url>[ <label>]" of the list file.
// An item stays valid after the list changes; operations on an item that has
// gone from the list fail.
class Item {
public:
  const std::string& url() const noexcept { return url_; }
  const std::optional<std::string>& label() const noexcept { return label_; }

  // The label when the line has one, otherwise the decoded last path
  // component of the URL.
  std::string displayName() const;

private:
  friend class SharedFileList;
  Item(std::string line, std::size_t occurrence);

  std::string line_;
  // Which of several identical lines this item is, counted from the top.
  std::size_t occurrence_;
  std::string url_;
  std::optional<std::string> label_;
};

} // namespace sharedfilelist
