// A FUSE volume whose server never answers, not even its INIT: every lookup
// inside it waits until its connection ends. Mounted by root for a user with
// allow_other, as a user's volume open to all is, so root may enter it too.
// Whatever wrongly walks into it would hang the test, so the connection is
// ended after a limit: that walk then fails instead. The connection ends when
// its device descriptor closes, which needs no /sys/fs/fuse/connections.
#pragma once

#include "FuseConnections.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace fskitdtest {

class SilentVolume {
public:
  // `allowOther` false: its owner's alone, as a user's volume is by default.
  SilentVolume(std::filesystem::path at, uid_t owner, gid_t group, std::chrono::seconds limit, bool allowOther = true)
      : at_(std::move(at)), device_(::open("/dev/fuse", O_RDWR | O_CLOEXEC)) {
    if (device_ < 0) return;
    std::string options = "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=" + std::to_string(owner) +
                          ",group_id=" + std::to_string(group) + (allowOther ? ",allow_other" : "");
    mounted_ = ::mount("silent", at_.c_str(), "fuse.silent", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) return;
    watchdog_ = std::thread([this, limit] {
      std::unique_lock guard(lock_);
      if (stopping_.wait_for(guard, limit, [this] { return stop_; })) return;
      ended_ = true;
      // The kernel ends a connection once its last device descriptor closes.
      ::close(device_.exchange(-1));
    });
  }

  ~SilentVolume() {
    if (watchdog_.joinable()) {
      {
        std::lock_guard guard(lock_);
        stop_ = true;
      }
      stopping_.notify_all();
      watchdog_.join();
    }
    if (int device = device_.exchange(-1); device >= 0) ::close(device);
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }

  SilentVolume(const SilentVolume&) = delete;
  SilentVolume& operator=(const SilentVolume&) = delete;

  explicit operator bool() const { return mounted_; }
  // Whether something waited on it until the limit.
  bool ended() const { return ended_; }

private:
  std::filesystem::path at_;
  std::atomic<int> device_;
  bool mounted_ = false;
  std::mutex lock_;
  std::condition_variable stopping_;
  bool stop_ = false;
  std::atomic<bool> ended_ = false;
  std::thread watchdog_;
};

} // namespace fskitdtest
