#pragma once

#include "orvelfinder/Constants.h"

#include <string>

namespace orvelfinder {

struct FinderSyncOptions {
  // Where the daemons' ports are listed; tests point it at their own server.
  std::string discoveryAddress{ORVEL_DAEMON_DISCOVERY};
};

} // namespace orvelfinder
