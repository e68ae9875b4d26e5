#pragma once

#include "log/Logger.h"

namespace ZVXPC {

// The library's one logger, category "xpc".
const oslog::Logger& xpcLog();

} // namespace ZVXPC
