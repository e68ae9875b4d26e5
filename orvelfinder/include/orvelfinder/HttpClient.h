#pragma once

#include "orvelfinder/HttpTransfer.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvelfinder {

// Blocking HTTP on the loopback daemons. Sets no header of its own; a request that
// never answers ends after the platform's default time-out.
class HttpClient {
public:
  static constexpr std::chrono::seconds kDefaultTimeout{60};

  // `url` is "http://host[:port]/path[?query]"; bytes that may not stand in a URL
  // (spaces, controls, non-ASCII) are percent-encoded on the way out, nothing else.
  static HttpTransfer send(std::string_view method, std::string_view url,
                           const std::optional<std::string>& body = std::nullopt);
};

} // namespace orvelfinder
