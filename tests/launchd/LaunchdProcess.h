#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace launchtest {

using namespace std::chrono_literals;

// zvlaunchd as a process of the test, its standard error read line by line; stopped with
// SIGTERM (and killed if it will not stop) when the test is done with it.
// A thread of its own reads the pipe all the time: the services log into it too, and a
// pipe nobody reads stops whoever writes the 64 KiB that fill it.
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
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (result != 0 || wake_ < 0) {
      if (result == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      ::close(output_);
      if (wake_ >= 0) ::close(wake_);
      throw std::runtime_error("cannot start " + arguments.front());
    }
    reader_ = std::thread([this] { read(); });
  }
  ~LaunchdProcess() {
    if (pid_ > 0) stop();
    // Services it started may outlive it and keep the pipe open: the reader is told to end.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    reader_.join();
    ::close(output_);
    ::close(wake_);
  }
  LaunchdProcess(const LaunchdProcess&) = delete;
  LaunchdProcess& operator=(const LaunchdProcess&) = delete;

  // Waits for a line after the last one an earlier wait returned that contains `text`;
  // returns it, or "" after `timeout` (the lines read meanwhile are passed over).
  std::string waitFor(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (true) {
      for (; next_ < lines_.size(); ++next_) {
        if (lines_[next_].find(text) != std::string::npos) return lines_[next_++];
      }
      if (ended_) return "";
      if (grew_.wait_until(lock, deadline) == std::cv_status::timeout && next_ == lines_.size()) return "";
    }
  }
  // Whether a line containing `text` was passed over already or comes within `timeout`.
  bool logs(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return seen(text) > 0 || !waitFor(text, timeout).empty();
  }
  // Every line that earlier waits passed over containing `text`.
  std::size_t seen(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (std::size_t at = 0; at < next_; ++at) count += lines_[at].find(text) != std::string::npos;
    return count;
  }
  // Every line read so far, whether a wait passed over it or not.
  std::size_t linesRead() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  pid_t pid() const { return pid_; }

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
  void read() {
    std::string partial;
    char chunk[4096];
    while (true) {
      pollfd ready[2]{{output_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) continue;
      if (ready[1].revents != 0) break;
      auto count = ::read(output_, chunk, sizeof chunk);
      if (count <= 0) break;
      partial.append(chunk, static_cast<std::size_t>(count));
      std::vector<std::string> complete;
      for (auto newline = partial.find('\n'); newline != std::string::npos; newline = partial.find('\n')) {
        complete.push_back(partial.substr(0, newline));
        partial.erase(0, newline + 1);
      }
      if (complete.empty()) continue;
      std::lock_guard lock(mutex_);
      for (auto& line : complete) lines_.push_back(std::move(line));
      grew_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    grew_.notify_all();
  }

  pid_t pid_ = -1;
  int output_ = -1;
  int wake_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0; // the first line no wait has passed over
  bool ended_ = false;
  std::thread reader_;
};

// The pid in a zvlaunchd line such as "Started job zvdaemon (pid 42)".
inline pid_t pidIn(const std::string& line) {
  auto at = line.find("(pid ");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(line.c_str() + at + 5));
}

} // namespace launchtest
