#pragma once

#include "orvelfinder/HttpTransfer.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvelfinder {

// Blocking HTTP on the loopback daemons. Sets no header of its own and none that the
// HTTP library lets it leave out (no content type, no connection header); a request
// that never answers ends after the platform's default time-out.
class HttpClient {
public:
  static constexpr std::chrono::seconds kDefaultTimeout{60};
  // The daemons' answers are small; a body larger than this is a failed transfer,
  // so that a daemon cannot make the extension's host hold an unbounded reply.
  static constexpr std::size_t kMaximumBodySize = 16 * 1024 * 1024;

  // `url` is "http://host[:port]/path[?query]"; bytes that may not stand in a URL
  // (spaces, controls, non-ASCII) are percent-encoded on the way out, nothing else.
  static HttpTransfer send(std::string_view method, std::string_view url,
                           const std::optional<std::string>& body = std::nullopt);
};

} // namespace orvelfinder
