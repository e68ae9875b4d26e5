#pragma once

#include <exception>
#include <string>

namespace ZVXPC {

// A readable text for an error of any type, for log lines.
std::string describe(const std::exception_ptr& error);

} // namespace ZVXPC
