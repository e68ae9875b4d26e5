#pragma once

#include "findersync/HostObserver.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace findersync {

// The type of plain text on the pasteboard.
inline constexpr std::string_view PasteboardTypeString = "public.utf8-plain-text";

// The general pasteboard, kept in the host process. Thread safe.
class Pasteboard {
public:
  // Empties the pasteboard and returns the new change count.
  std::int64_t clearContents();
  bool setString(std::string text, std::string_view type);
  std::optional<std::string> stringForType(std::string_view type) const;
  std::int64_t changeCount() const;

  void setObserver(HostObserver observer);

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> contents_;
  std::int64_t changeCount_ = 0;
  HostObserver observer_;
};

} // namespace findersync
