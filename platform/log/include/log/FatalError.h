#pragma once

#include <source_location>
#include <string_view>

// Ends the process for a broken invariant: writes "<file>:<line>: Fatal error: <message>"
// to standard error (and the log) and aborts. Never returns.
[[noreturn]] void fatalError(std::string_view message = {},
                             std::source_location location = std::source_location::current());
