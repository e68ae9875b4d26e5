#pragma once

#include <optional>
#include <string>

namespace xpc::detail {

// SHA-256 of everything readable from `fd` (read from offset 0), in lower-case hex.
std::optional<std::string> sha256OfFile(int fd);

} // namespace xpc::detail
