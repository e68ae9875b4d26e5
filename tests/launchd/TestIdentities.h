#pragma once

// The one place where the launch-service tests decide who their peers are. Services judge
// peers by the group they run with, which only a registered program, installed set-group-ID
// to its identity's group, gives them. So the tests install their client programs that way
// (as root), each identity with a system group of its own, in a private directory and a
// private registry that they hand to the service (in process, or as --identities on a job's
// command line).

#include "../xpc/TestSupport.h"

#include "xpc/Environment.h"
#include "xpc/IdentityRegistry.h"
#include "xpc/ProcessPeerVerifier.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace launchtest {

inline constexpr const char* kTeam = "K9WQ2ZR7HD";

// What a program printed (standard output and error) and how it ended.
struct ProgramRun {
  int status = -1; // exit status; -1 when it ended by a signal
  std::string output;
};

// Runs a program (no shell) to its end.
inline ProgramRun runProgram(std::vector<std::string> arguments) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ProgramRun run;
  char chunk[4096];
  for (ssize_t count; spawned == 0 && (count = ::read(out[0], chunk, sizeof chunk)) != 0;) {
    if (count > 0) run.output.append(chunk, static_cast<std::size_t>(count));
    else if (errno != EINTR) break;
  }
  ::close(out[0]);
  if (spawned != 0) throw std::runtime_error("cannot run " + arguments.front());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class TestIdentities {
public:
  // Registry and installed programs go below `directory`, which must be root's and
  // writable by nobody else.
  explicit TestIdentities(const std::filesystem::path& directory)
      : registry_(directory / "identities", 0), programs_(directory / "identified") {}

  const std::filesystem::path& root() const noexcept { return registry_.root(); }

  // Installs `program` as `identifier` of `team`, set-group-ID to the identifier's group
  // (made on first use), and registers it, replacing what the identifier was. Returns the
  // installed program.
  std::filesystem::path install(const std::filesystem::path& program, const std::string& identifier,
                                const std::string& team = kTeam) {
    std::filesystem::create_directories(programs_);
    std::filesystem::permissions(programs_, std::filesystem::perms(0755));
    auto& group = groups_[identifier];
    if (!group) {
      static std::atomic<int> made{0};
      group = std::make_unique<xpctest::TestAccount>(xpctest::TestAccount::Kind::group, "id" + std::to_string(made++));
      if (!group->valid()) throw std::runtime_error("cannot create " + group->name());
    }
    std::filesystem::path installed = programs_ / (identifier + "-" + team);
    xpctest::installExecutable(program, installed, group->gid());
    registry_.add(installed, team, identifier, group->gid());
    return installed;
  }

  // A service environment on `machDirectory` that judges peers by this registry.
  xpc::Environment environment(const std::filesystem::path& machDirectory) const {
    xpc::Environment environment;
    environment.machServiceDirectory = machDirectory;
    environment.machServiceOwner = ::geteuid();
    environment.peerVerifier = std::make_shared<const xpc::ProcessPeerVerifier>(registry_);
    return environment;
  }

private:
  xpc::IdentityRegistry registry_;
  std::filesystem::path programs_;
  std::map<std::string, std::unique_ptr<xpctest::TestAccount>> groups_;
};

// The service client (ServiceTestClient.cpp) run from `program`: "version" of `service`.
// Exit 0 and "version <n>" when answered, 1 with the error when answered with one, 3 when
// the connection failed (refused peers end there).
inline ProgramRun askVersion(const std::filesystem::path& program, const std::filesystem::path& machDirectory,
                             const std::string& service) {
  return runProgram({program.string(), "version", machDirectory.string(), service});
}

// The version in what askVersion printed, when the service answered one.
inline std::optional<long> versionIn(const ProgramRun& run) {
  auto at = run.output.find("version ");
  if (run.status != 0 || at == std::string::npos) return std::nullopt;
  return std::atol(run.output.c_str() + at + 8);
}

} // namespace launchtest
