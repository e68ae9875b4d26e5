#pragma once

#include "PassthroughVolume.h"

#include "fskit/kernel/KernelHost.h"
#include "support/UniqueFd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace fskit::testing {

// A backing directory and a mount point under a fresh temporary directory.
// Whatever a test leaves mounted is detached in TearDown, so a failing test
// leaves no mount behind.
class MountFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Mounts on the reader this run of the suite tests (servesThroughRing()).
  template <class Volume = PassthroughVolume>
  std::shared_ptr<Volume> mount(kernel::KernelHostOptions options = {}) {
    options.ioUring = servesThroughRing();
    auto volume = std::make_shared<Volume>(backing_.string());
    host_ = kernel::KernelHost::mount(volume, mountPoint_.string(), options);
    return volume;
  }

  // Paths inside the mount and inside the backing directory.
  std::string at(const std::string& name) const { return (mountPoint_ / name).string(); }
  std::string behind(const std::string& name) const { return (backing_ / name).string(); }

  // The suite runs twice: on the /dev/fuse readers, and with
  // ORVELFS_KERNEL_READER=ring on the rings (the kernel's enable_uring
  // parameter switched on in SetUp and set back in TearDown; those runs hold
  // a ctest resource lock on it).
  static bool servesThroughRing();
  // Switches the kernel's parameter; returns its former value, or nothing
  // when this kernel has no FUSE over io_uring or it cannot be written.
  static std::optional<bool> setFuseUring(bool on);
  // Tests that depend on the parameter hold this lock while they run, so
  // that test runs side by side on one machine leave each other's value be.
  // Waits two minutes at most; an invalid descriptor when that passed.
  static support::UniqueFd lockFuseUring();

  static bool isMounted(const std::string& path);
  static std::size_t threadCount();

  std::filesystem::path root_;
  std::filesystem::path backing_;
  std::filesystem::path mountPoint_;
  std::unique_ptr<kernel::KernelHost> host_;
  std::optional<bool> uringBefore_;
  support::UniqueFd uringLock_;
};

} // namespace fskit::testing
