#pragma once

#include <string_view>

namespace findersync {

// The system log as an extension writes to it: one message, logged as given.
void systemLog(std::string_view message);

} // namespace findersync
