#pragma once

#include "ZVFoundation/Pipe.h"
#include "ZVFoundation/UniqueFd.h"

#include "concurrency/Task.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ZVFoundation {

// A child process to run once: its executable, its arguments and where its
// standard output goes. Standard input and standard error are ours.
class Process {
public:
  // Standard output: inherited, a descriptor (a file handle), or a pipe.
  using StandardOutput = std::variant<std::monostate, std::shared_ptr<UniqueFd>, std::shared_ptr<Pipe>>;

  std::string executablePath;
  std::vector<std::string> arguments;
  StandardOutput standardOutput;

  // A file handle opened for writing on `path` (for example "/dev/null").
  static std::shared_ptr<UniqueFd> fileHandleForWriting(const std::string& path);

  // Launches the process and resumes the caller with its termination status,
  // without blocking a thread while it runs. A process ended by a signal yields
  // 128 + the signal number, never 0. A launch failure throws std::system_error
  // with the platform's error. Cancellation does not end the wait.
  concurrency::Task<std::int32_t> run();
};

} // namespace ZVFoundation
