#pragma once

#include <string_view>

namespace orvelfinder {

// Prefix of every daemon endpoint; the port follows after a colon.
inline constexpr std::string_view LOCAL_HOST_ADDR = "http://127.0.0.1";
// Where the daemons' ports are listed.
inline constexpr std::string_view ORVEL_DAEMON_DISCOVERY = "http://127.0.0.1:7776/v1";

inline constexpr std::string_view CLEAN_BADGE_IDENTIFIER = "0";
inline constexpr std::string_view FLUSHING_BADGE_IDENTIFIER = "1";
inline constexpr std::string_view PINNED_BADGE_IDENTIFIER = "2";
inline constexpr std::string_view PINNING_BADGE_IDENTIFIER = "3";
inline constexpr std::string_view PIN_FAILED_BADGE_IDENTIFIER = "4";
inline constexpr std::string_view REMOTE_UPLOAD_BADGE_IDENTIFIER = "5";
inline constexpr std::string_view REMOTE_UPLOAD_STUCK_BADGE_IDENTIFIER = "6";
inline constexpr std::string_view VIRTUAL_DIR_BADGE_IDENTIFIER = "7";

} // namespace orvelfinder
