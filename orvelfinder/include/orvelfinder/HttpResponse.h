#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvelfinder {

// What a synchronous request gives back.
struct HttpResponse {
  std::int64_t code = 0;            // HTTP status; 0 when no response arrived
  std::optional<std::string> body;  // only with status 200
};

} // namespace orvelfinder
