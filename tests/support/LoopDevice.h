#pragma once

#include "support/UniqueFd.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvelfs::testing {

// A temporary 4096-byte image that begins with `head`, attached as a loop
// device (as root); detached and removed at the end.
class LoopDevice {
public:
  explicit LoopDevice(const std::vector<std::uint8_t>& head = {}) {
    char pattern[] = "/tmp/orvelfs-test-image-XXXXXX";
    image_.reset(::mkostemp(pattern, O_CLOEXEC));
    if (!image_) return;
    imagePath_ = pattern;
    std::vector<std::uint8_t> contents(4096, 0);
    for (std::size_t i = 0; i < head.size() && i < contents.size(); ++i)
      contents[i] = head[i];
    if (::write(image_.get(), contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) return;
    support::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) return;
    // Another process may take the free device between the two calls: try again.
    for (int attempt = 0; attempt < 20 && !device_; ++attempt) {
      int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
      if (number < 0) return;
      std::string path = "/dev/loop" + std::to_string(number);
      support::UniqueFd device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      if (!device || ::ioctl(device.get(), LOOP_SET_FD, image_.get()) != 0) continue;
      device_ = std::move(device);
      path_ = path;
      name_ = "loop" + std::to_string(number);
    }
  }
  ~LoopDevice() {
    if (device_) ::ioctl(device_.get(), LOOP_CLR_FD, 0);
    if (!imagePath_.empty()) ::unlink(imagePath_.c_str());
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  explicit operator bool() const { return static_cast<bool>(device_); }
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

private:
  support::UniqueFd image_;
  std::string imagePath_;
  support::UniqueFd device_;
  std::string path_;
  std::string name_;
};

} // namespace orvelfs::testing
