#pragma once

#include "log/Level.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace oslog {

// The system's log subsystem.
inline constexpr std::string_view kSubsystem = "io.zelvoxa.variant.orvelfs";

// A handle on one (subsystem, category) of the log. Cheap to copy; thread safe.
// It owns nothing (its names live as long as the process), so a static Logger stays
// usable by threads that still log while the process exits.
class Logger {
public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const noexcept { return *subsystem_; }
  const std::string& category() const noexcept { return *category_; }

  void log(Level level, std::string_view message) const;

  template <class... Args> void debug(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::debug, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args> void info(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::info, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args> void notice(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::notice, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args> void error(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::error, fmt::format(format, std::forward<Args>(args)...));
  }

private:
  const std::string* subsystem_;
  const std::string* category_;
};

} // namespace oslog
