#pragma once

#include <string>

namespace orvelfinder {

// The outcome of one HTTP exchange. A transfer fails when no response arrived
// (nothing listening, a broken connection, a time-out); any status is a response.
struct HttpTransfer {
  bool failed = true;
  int status = 0;
  std::string body;
};

} // namespace orvelfinder
