#pragma once

#include "ZVDaemon/Daemon.h"

#include "Common/LaunchServiceParameters.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCServer.h"

#include "concurrency/BlockOn.h"
#include "log/CapturingLogSink.h"
#include "xpc/PeerVerifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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
  ServedDaemon(const RuntimeRoot& root, std::filesystem::path tool, xpc::Environment environment)
      : environment_(std::move(environment)),
        daemon_(ZVDaemon::Daemon::Configuration{root.images(), root.volumes(), std::move(tool)}) {
    auto router = std::make_shared<ZVXPC::XPCMessageRouter>();
    daemon_.registerHandlers(*router);
    server_ = ZVXPC::XPCServer::machService(kService, ZVCommon::LaunchServiceParameters::peerCodeSigningRequirements(),
                                            router, environment_);
    server_->activate();
  }
  ~ServedDaemon() { server_->cancel(); }

  template <class M, class R, class E> auto send(const ZVXPC::XPCPath<M, R, E>& path, M message) {
    auto client = ZVXPC::XPCClient::machService(kService, environment_);
    return concurrency::blockOn(client->send(path, std::move(message)));
  }

private:
  xpc::Environment environment_;
  ZVDaemon::Daemon daemon_;
  std::shared_ptr<ZVXPC::XPCServer> server_;
};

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
