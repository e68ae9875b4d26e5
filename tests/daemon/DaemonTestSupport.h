#pragma once

#include "ZVDaemon/Daemon.h"

#include "Common/LaunchServiceParameters.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCPeer.h"
#include "ZVXPC/XPCServer.h"

#include "concurrency/BlockOn.h"
#include "log/CapturingLogSink.h"
#include "xpc/PeerVerifier.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace daemontest {

namespace Protocol = ZVXPC::XPCProtocol;
constexpr const char* kService = ZVCommon::LaunchServiceParameters::kDaemonMachService;

// Vouches for every peer as the host application.
class HostVerifier final : public xpc::PeerVerifier {
public:
  xpc::PeerVerdict identify(const xpc::PeerProcess&) const override {
    return {"", xpc::CodeIdentity{"K9WQ2ZR7HD", "io.zelvoxa.variant.orvelfs.app", true}, ""};
  }
};

// A private runtime root: the daemon's image directory, its /Volumes and its service
// directory, removed afterwards.
class RuntimeRoot {
public:
  RuntimeRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zvdaemon-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(path_ / "mach");
  }
  ~RuntimeRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path images() const { return path_ / "images"; }
  std::filesystem::path volumes() const { return path_ / "Volumes"; }
  std::filesystem::path mach() const { return path_ / "mach"; }

private:
  std::filesystem::path path_;
};

// The daemon's handlers served in this process on the root's service directory.
class ServedDaemon {
public:
  ServedDaemon(const RuntimeRoot& root, std::filesystem::path tool, xpc::Environment environment,
               std::size_t maxDevicesPerUser = 8, std::size_t maxMountPointsPerUser = 8)
      : environment_(std::move(environment)),
        daemon_(ZVDaemon::Daemon::Configuration{root.images(), root.volumes(), std::move(tool), maxDevicesPerUser,
                                                maxMountPointsPerUser}) {
    auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
    daemon_.registerHandlers(*router);
    server_ = ZVXPC::XPCServer::machService(kService, ZVCommon::LaunchServiceParameters::peerCodeSigningRequirements(),
                                            router, environment_);
    server_->activate();
  }
  ~ServedDaemon() { server_->cancel(); }

  ZVDaemon::Daemon& daemon() { return daemon_; }

  template <class M, class R, class E> auto send(const ZVXPC::XPCPath<M, R, E>& path, M message) {
    auto client = ZVXPC::XPCClient::machService(kService, environment_);
    return concurrency::blockOn(client->send(path, std::move(message)));
  }

private:
  xpc::Environment environment_;
  ZVDaemon::Daemon daemon_;
  std::shared_ptr<ZVXPC::XPCServer> server_;
};

// The image file a loop device reads; empty when it reads none.
inline std::string backingFile(const std::string& device) {
  std::ifstream in("/sys/block/" + device + "/loop/backing_file");
  std::string line;
  std::getline(in, line);
  return line;
}

// The same, whether or not the file's name is gone.
inline std::string carriedFile(const std::string& device) {
  std::string file = backingFile(device);
  constexpr std::string_view deleted = " (deleted)";
  if (file.ends_with(deleted)) file.resize(file.size() - deleted.size());
  return file;
}

// The loop devices that read an image below `root`: what a test of that root left attached.
inline std::vector<std::string> loopDevicesBelow(const RuntimeRoot& root) {
  std::vector<std::string> devices;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ignored)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) == 0 && backingFile(name).rfind(root.path().string(), 0) == 0) devices.push_back(name);
  }
  return devices;
}

// A process that stands for a requester (a mount program) or a module: a child that sleeps
// until it is killed, with the user a handler is told it runs as. A module holds its
// device open (`held`, opened with `flags`).
class PeerProcess {
public:
  explicit PeerProcess(uid_t uid, gid_t gid = 0, const std::string& held = {}, int flags = O_RDONLY) {
    // Until it runs sleep, the child holds copies of this process's descriptors (the
    // daemon's devices among them): the pipe closes when it has.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!held.empty() && ::open(held.c_str(), flags) < 0) ::_exit(126);
      ::execl("/bin/sleep", "sleep", "600", nullptr);
      ::_exit(127);
    }
    ::close(started[1]);
    char byte;
    while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    peer_ = std::make_shared<ZVXPC::XPCPeer>();
    peer_->uid = uid;
    peer_->gid = gid;
    peer_->pid = pid_;
    peer_->process = std::make_shared<const support::UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~PeerProcess() { end(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Ends the process and waits for its end.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::shared_ptr<const ZVXPC::XPCPeer> peer() const { return peer_; }
  pid_t pid() const { return pid_; }
  // Whether it has `path` open by now (it opens it before it sleeps).
  bool holds(const std::string& path) const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ignored)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(entry.path(), unreadable) == path) return true;
    }
    return false;
  }

private:
  pid_t pid_ = -1;
  std::shared_ptr<ZVXPC::XPCPeer> peer_;
};

// Runs `work` in a child as `uid` (its group too, no others) and gives its exit status; -1
// when the child did not end within 30 seconds.
template <class Work> int runAs(uid_t uid, Work work) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    ::_exit(work());
  }
  for (int waited = 0; waited < 3000; ++waited) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

// This process as a peer of `uid`: what a module holding a device open looks like.
inline std::shared_ptr<const ZVXPC::XPCPeer> thisProcessAs(uid_t uid) {
  auto peer = std::make_shared<ZVXPC::XPCPeer>();
  peer->uid = uid;
  peer->gid = 0;
  peer->pid = ::getpid();
  peer->process = std::make_shared<const support::UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  return peer;
}

// Runs a handler of `daemon` for `peer`, as the router runs it for a request of that peer.
template <class Handler> auto as(std::shared_ptr<const ZVXPC::XPCPeer> peer, Handler handler) {
  return concurrency::blockOn(ZVXPC::XPCPeer::binding().withValue(std::move(peer), std::move(handler)));
}

inline xpc::Environment trustingEnvironment(const RuntimeRoot& root) {
  xpc::Environment environment;
  environment.machServiceDirectory = root.mach();
  environment.machServiceOwner = ::geteuid();
  environment.peerVerifier = std::make_shared<HostVerifier>();
  return environment;
}

// A disk-image tool of the test's own: a shell script that records its arguments, one run
// per line, in "arguments" beside it, then runs `body` with them.
inline std::filesystem::path fakeTool(const std::filesystem::path& directory, const std::string& body) {
  std::filesystem::path script = directory / "fake-hdiutil";
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << (directory / "arguments").string() << "'\n" << body << "\n";
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  return script;
}

inline std::vector<std::string> fakeToolRuns(const std::filesystem::path& directory) {
  std::ifstream in(directory / "arguments");
  std::vector<std::string> runs;
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

// An "info -plist" report listing (device, image) pairs, as the disk-image tool writes it.
inline std::string infoReport(const std::vector<std::pair<std::string, std::string>>& images) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>images</key><array>";
  for (const auto& [device, image] : images) {
    out << "<dict><key>image-path</key><string>" << image
        << "</string><key>system-entities</key><array><dict><key>dev-entry</key><string>" << device
        << "</string></dict></array></dict>";
  }
  out << "</array></dict></plist>\n";
  return out.str();
}

} // namespace daemontest
