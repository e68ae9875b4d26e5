#pragma once

#include <functional>
#include <string>

namespace findersync {

// Receives one readable line for each thing the extension asks of the host.
using HostObserver = std::function<void(const std::string& line)>;

} // namespace findersync
