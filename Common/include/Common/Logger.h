#pragma once

#include "log/Logger.h"

// The loggers of every component, under the system's log subsystem; each is made once,
// on first use.
namespace ZVCommon::Logger {

const oslog::Logger& fsModule();  // "fsmodule"
const oslog::Logger& app();       // "app"
const oslog::Logger& channel();   // "channel"
const oslog::Logger& xpc();       // "xpc"
const oslog::Logger& daemon();    // "daemon"
const oslog::Logger& broker();    // "broker"
const oslog::Logger& installer(); // "installer"

} // namespace ZVCommon::Logger
