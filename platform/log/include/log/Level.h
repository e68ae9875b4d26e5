#pragma once

namespace oslog {

// Levels of the unified log; `notice` is the platform's "default" level.
enum class Level { debug, info, notice, error };

const char* levelName(Level level) noexcept;

} // namespace oslog
