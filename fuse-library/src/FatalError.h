// Broken invariants inside the library: log where and abort.
#pragma once

#include <source_location>

namespace orvelfs3 {

[[noreturn]] void fatalError(const char *message, std::source_location where = std::source_location::current());

} // namespace orvelfs3
