#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace orvelfinder {

// No answer of the daemons' interface nests more than a few levels; the limit
// leaves room for state objects of their own while keeping every later copy or
// dump of a reply (both recursive) far from the end of the stack.
inline constexpr int kMaximumReplyDepth = 64;

// Parses a daemon's reply without exceptions. A body that is not JSON, or that
// nests objects and arrays deeper than kMaximumReplyDepth, comes back discarded
// (is_discarded()): absent, like every other malformed answer.
nlohmann::json parseJsonReply(std::string_view body);

} // namespace orvelfinder
