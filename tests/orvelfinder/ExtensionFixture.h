/*
 * Wires a Finder extension to two local fake HTTP servers and a host on a manual clock. The first
 * server's port list names the second, which reports itself linked at kMountPoint with no pins.
 * SetUp() only scripts these replies; a test may change them or openerPath, and then has to call
 * load() before it uses extension(), advance() or daemonObject(). After that it moves time with
 * advance() and reads the outcome from the log capture, hostLines or the servers' recorded
 * requests.
 */
#pragma once

#include "FakeDaemon.h"

#include "findersync/FinderHost.h"
#include "log/CapturingLogSink.h"
#include "orvelfinder/FinderSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvelfinder::testing {

// A host on a manual clock with the extension loaded against fake daemons: one
// discovery server and one daemon mounted at kMountPoint.
class ExtensionFixture : public ::testing::Test {
protected:
  static constexpr const char* kMountPoint = "/Volumes/Orvel";

  void SetUp() override {
    discovery.listPorts({daemon.port()});
    daemon.linked(kMountPoint, "X");
    daemon.pins(nlohmann::json::array());
  }

  // Creates the host and the extension; the first pass of every loop runs now.
  void load(std::string discoveryAddress = {}) {
    findersync::FinderHostOptions options;
    options.clock = std::make_shared<findersync::ManualClock>();
    options.bundlePath = ORVELFINDER_RESOURCE_DIR;
    options.resourcePath = ORVELFINDER_RESOURCE_DIR;
    options.openerPath = openerPath;
    host = std::make_unique<findersync::FinderHost>(std::move(options));
    host->setObserver([this](const std::string& line) { hostLines.push_back(line); });
    FinderSyncOptions extensionOptions;
    extensionOptions.discoveryAddress = discoveryAddress.empty() ? discovery.discoveryAddress() : discoveryAddress;
    // ASSERT_TRUE returns from load() only, so after a failed load the test body still runs unless
    // it checks for a fatal failure.
    ASSERT_TRUE(host->load([&](findersync::ExtensionContext& context) {
      return FinderSync::create(context, extensionOptions);
    }));
  }

  FinderSync& extension() { return static_cast<FinderSync&>(*host->extension()); }
  void advance(std::chrono::milliseconds delta) { host->mainQueue().advance(delta); }
  void advanceSeconds(int seconds) { advance(std::chrono::seconds(seconds)); }

  OrvelDaemon& daemonObject() {
    auto* found = extension().daemonForPath(kMountPoint);
    if (found == nullptr) throw std::runtime_error("no daemon for the mount point");
    return *found;
  }

  static findersync::URL url(const std::string& relativePath) {
    // An empty path gives the mount point itself, and "a/b" gives "/Volumes/Orvel/a/b".
    return findersync::URL::fileURLWithPath(relativePath.empty() ? std::string(kMountPoint)
                                                                 : std::string(kMountPoint) + "/" + relativePath);
  }

  std::vector<std::string> logLines() const { return logs.messages("findersync"); }
  bool logged(const std::string& line) const {
    const auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::size_t linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  // Members are destroyed in reverse order, so host goes first, while the hostLines its observer
  // appends to, both servers and the log capture still exist.
  oslog::ScopedLogCapture logs;
  FakeDaemon discovery;
  FakeDaemon daemon;
  std::string openerPath = "/nonexistent/opener";
  std::vector<std::string> hostLines;
  std::unique_ptr<findersync::FinderHost> host;
};

} // namespace orvelfinder::testing
