#pragma once

#include <optional>
#include <string_view>

namespace oslog {

// Levels of the unified log; `notice` is the platform's "default" level.
enum class Level { debug, info, notice, error };

const char* levelName(Level level) noexcept;

// The level a name stands for: "debug", "info", "default" or "error".
std::optional<Level> levelNamed(std::string_view name) noexcept;

} // namespace oslog
