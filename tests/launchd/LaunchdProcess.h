#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace launchtest {

using namespace std::chrono_literals;

// zvlaunchd as a process of the test, its standard error read line by line; stopped with
// SIGTERM (and killed if it will not stop) when the test is done with it.
class LaunchdProcess {
public:
  explicit LaunchdProcess(std::vector<std::string> arguments) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int result = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    output_ = err[0];
    if (result != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~LaunchdProcess() {
    if (pid_ > 0) stop();
    ::close(output_);
  }

  // Waits for a line that contains `text`; returns it, or "" after `timeout`.
  std::string waitFor(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (auto newline = buffer_.find('\n'); newline != std::string::npos; newline = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        lines_.push_back(line);
        if (line.find(text) != std::string::npos) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd poller{output_, POLLIN, 0};
      if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[1024];
      auto count = ::read(output_, chunk, sizeof chunk);
      if (count <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }
  // Whether a line containing `text` was read already or comes within `timeout`.
  bool logs(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return seen(text) > 0 || !waitFor(text, timeout).empty();
  }
  // Every line read so far containing `text`.
  std::size_t seen(const std::string& text) const {
    std::size_t count = 0;
    for (const auto& line : lines_) count += line.find(text) != std::string::npos;
    return count;
  }

  // SIGTERM, then the exit status (killed after 20 s).
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      ::poll(nullptr, 0, 10);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// The pid in a zvlaunchd line such as "Started job zvdaemon (pid 42)".
inline pid_t pidIn(const std::string& line) {
  auto at = line.find("(pid ");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(line.c_str() + at + 5));
}

} // namespace launchtest
