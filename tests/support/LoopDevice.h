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

// A loop device over an image (as root), detached at the end: a temporary
// 4096-byte image that begins with `head` and is removed with the device, or
// an image file the caller keeps open.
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
    attach(image_.get());
  }
  explicit LoopDevice(int imageFd) { attach(imageFd); }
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
  void attach(int imageFd) {
    support::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) return;
    // Another process may take the free device between the two calls: try again.
    for (int attempt = 0; attempt < 20 && !device_; ++attempt) {
      int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
      if (number < 0) return;
      std::string path = "/dev/loop" + std::to_string(number);
      support::UniqueFd device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      if (!device || ::ioctl(device.get(), LOOP_SET_FD, imageFd) != 0) continue;
      device_ = std::move(device);
      path_ = path;
      name_ = "loop" + std::to_string(number);
    }
  }

  support::UniqueFd image_;
  std::string imagePath_;
  support::UniqueFd device_;
  std::string path_;
  std::string name_;
};

} // namespace orvelfs::testing
