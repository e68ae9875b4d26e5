#pragma once

#include <string>
#include <string_view>

namespace orvelfinder {

// Replaces every character that is not a letter, mark or number (of any script) by
// "%XX" for each byte of its UTF-8 form; a slash becomes %2F. Bytes that are not
// valid UTF-8 are encoded one by one.
std::string encodePath(std::string_view path);

} // namespace orvelfinder
