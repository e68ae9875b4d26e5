// A file system of examples/ run as a child process against the library of a bundle, its
// standard error kept in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace roadtest {

class ExampleProcess {
public:
  struct User {
    uid_t uid;
    gid_t gid;
  };

  // `arguments` without the program; the process finds the library in `frameworks` first,
  // and runs as `user` when given one.
  ExampleProcess(const std::filesystem::path& program, std::vector<std::string> arguments,
                 const std::filesystem::path& frameworks, const std::filesystem::path& errorFile,
                 std::optional<User> user = std::nullopt);
  // Kills it if it still runs.
  ~ExampleProcess();
  ExampleProcess(const ExampleProcess&) = delete;
  ExampleProcess& operator=(const ExampleProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  void signal(int number) const;
  // Whether it still runs (reaps it when it ended).
  bool running();
  // The wait status once it ended within `timeout`, else nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string errors() const;

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path errorFile_;
};

} // namespace roadtest
