#pragma once

#include "findersync/HostObserver.h"

#include <mutex>
#include <string>

namespace findersync {

// Hands a URL to the desktop's handler by running the opener program with the URL
// as its one argument. No shell is involved, so the URL's text stays one argument.
class URLOpener {
public:
  static constexpr const char* kDefaultOpener = "/usr/bin/xdg-open";

  explicit URLOpener(std::string openerPath = kDefaultOpener);

  const std::string& openerPath() const noexcept { return openerPath_; }

  // Runs the opener, waits for it and returns its exit status (128 + signal when
  // a signal ended it). Throws std::system_error when it cannot be started.
  int open(const std::string& url);

  void setObserver(HostObserver observer);

private:
  std::string openerPath_;
  std::mutex mutex_;
  HostObserver observer_;
};

} // namespace findersync
