/*
 * Gives the two-process tests their fixtures: an environment whose peer check has a preset answer,
 * a scratch directory, and a spawned helper. A directory's path can serve as the Mach-service
 * directory, both for the environment built here and as an argument to the helper. The helper
 * reports progress as lines on its standard output, which the test waits for before going on. The
 * directory and the process are released by destructors, so they last only as long as the objects
 * that hold them.
 */
#pragma once

#include "xpc/Environment.h"
#include "xpc/PeerVerifier.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ZVXPC::test {

// Vouches for every peer as the host application, or for none.
class FixedVerifier final : public xpc::PeerVerifier {
public:
  explicit FixedVerifier(bool trusted) : trusted_(trusted) {}
  xpc::PeerVerdict identify(const xpc::PeerProcess&) const override {
    // A refusal carries no identity, only the reason text; the accepting verdict below fills in
    // the identity and leaves the reason empty.
    if (!trusted_) return {"", std::nullopt, "not trusted in this test"};
    return {"", xpc::CodeIdentity{"K9WQ2ZR7HD", "io.zelvoxa.variant.orvelfs.app", true}, ""};
  }

private:
  bool trusted_;
};

// A private Mach-service directory served by this user, with peers judged by FixedVerifier.
inline xpc::Environment environment(const std::filesystem::path& machDirectory, bool trusted = true) {
  xpc::Environment environment;
  environment.machServiceDirectory = machDirectory;
  environment.machServiceOwner = ::getuid();
  environment.peerVerifier = std::make_shared<FixedVerifier>(trusted);
  return environment;
}

class TemporaryDirectory {
public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zvxpc-XXXXXX").string();
    // mkdtemp replaces the X's in place, so afterwards the pattern holds the real directory name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    // The error_code overload reports filesystem errors through its argument instead of throwing
    // out of a destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

// A helper process whose standard output the test reads line by line; killed when the
// test is done with it.
class ChildProcess {
public:
  explicit ChildProcess(std::vector<std::string> arguments) {
    int out[2];
    // Close-on-exec keeps the original descriptors out of the child; the copy that dup2 makes on
    // standard output lacks the flag and survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // These pointers borrow from the by-value parameter, which outlives the spawn call.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The first argument is used as a path, with no PATH search.
    int result = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
    if (result != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~ChildProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line, or "" at end of output or after `timeout`.
  std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // One deadline covers the whole call, so output arriving in small pieces does not extend the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Buffered text is checked before polling, since one read may bring several lines:
      // "ready\nab" returns "ready" and keeps "ab" for the next call.
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Returning here also keeps a negative timeout from poll, which would wait forever.
      if (left.count() <= 0) return "";
      pollfd poller{output_, POLLIN, 0};
      if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[256];
      auto count = ::read(output_, chunk, sizeof chunk);
      // Zero means the write end is closed; an unfinished last line stays in the buffer and is not
      // returned.
      if (count <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffer_;
};

} // namespace ZVXPC::test
