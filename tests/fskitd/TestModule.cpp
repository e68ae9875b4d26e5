// A module for zvfskitd's tests, named after how it behaves: "module" mounts a
// passthrough volume of a fresh directory holding the file "hello" and the
// script "run";
// "module-exits" ends without a status, "module-hangs" never reports one,
// "module-holds" ends without a status once the file "release" is beside it,
// and "module-refuses" reports EACCES; "module-moves" first moves its mount
// point's parent aside and puts a link to a directory of root's in its place,
// as the caller could; "module-renames" mounts, but the device's name it is given
// leads elsewhere by the time it looks (to /dev/null), as a released and reused
// device number would.
#include "PassthroughVolume.h"

#include "fskit/Error.h"
#include "fskit/ExtensionMain.h"
#include "fskit/FSBlockDeviceResource.h"
#include "fskit/FSUnaryFileSystem.h"
#include "fskit/FSUnaryFileSystemOperations.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class TestFileSystem final : public fskit::FSUnaryFileSystem, public fskit::FSUnaryFileSystemOperations {
public:
  explicit TestFileSystem(std::string directory) : directory_(std::move(directory)) {}

  void probeResource(fskit::FSResourceRef resource, fskit::Reply<fskit::FSProbeResult> reply) override {
    if (!std::dynamic_pointer_cast<fskit::FSBlockDeviceResource>(resource)) {
      reply({}, fskit::fs_errorForPOSIXError(ENODEV));
      return;
    }
    reply(fskit::FSProbeResult::usable("Test", fskit::FSContainerIdentifier({7})), std::nullopt);
  }
  void loadResource(fskit::FSResourceRef, fskit::FSTaskOptions, fskit::Reply<fskit::FSVolumeRef> reply) override {
    reply(std::make_shared<fskit::testing::PassthroughVolume>(directory_), std::nullopt);
  }
  void unloadResource(fskit::FSResourceRef, fskit::FSTaskOptions, fskit::Reply<> reply) override {
    reply(std::nullopt);
  }

private:
  std::string directory_;
};

class TestExtension final : public fskit::UnaryFileSystemExtension {
public:
  explicit TestExtension(std::string directory) : fileSystem_(std::make_shared<TestFileSystem>(std::move(directory))) {}
  std::shared_ptr<fskit::FSUnaryFileSystem> fileSystem() const override { return fileSystem_; }

private:
  std::shared_ptr<TestFileSystem> fileSystem_;
};

} // namespace

int main(int argc, char** argv) {
  std::string name = std::filesystem::path(argv[0]).filename();
  if (name == "module-exits") return 3;
  if (name == "module-hangs") {
    for (;;)
      ::pause();
  }
  if (name == "module-holds") {
    // The test, not a clock, ends the hold.
    std::filesystem::path release = std::filesystem::path(argv[0]).parent_path() / "release";
    while (::access(release.c_str(), F_OK) != 0)
      ::usleep(10000);
    return 3;
  }
  if (name == "module-refuses") {
    std::int32_t status = EACCES;
    return ::write(3, &status, sizeof status) == sizeof status ? 1 : 2;
  }
  if (name == "module-moves") {
    std::filesystem::path parent = std::filesystem::path(argv[argc - 1]).parent_path();
    std::filesystem::rename(parent, parent.string() + "-moved");
    std::filesystem::create_directory_symlink(parent.parent_path() / "root-owned", parent);
  }
  char elsewhere[] = "/dev/null";
  if (name == "module-renames" && argc > 2) argv[argc - 2] = elsewhere;
  char pattern[] = "/tmp/fskitd-test-volume-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  std::ofstream(std::filesystem::path(pattern) / "hello") << "hello\n";
  std::filesystem::path script = std::filesystem::path(pattern) / "run";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  int status = fskit::extensionMain(argc, argv, TestExtension(pattern));
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return status;
}
