#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

namespace orvelfs::testing {

// Whom a device node belongs to and its permission bits; `device` says which
// device it is and takes no part in a comparison.
struct DeviceNode {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  mode_t mode = 0;
  dev_t device = 0;

  // The node at `path`, or nothing when there is none.
  static std::optional<DeviceNode> of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return DeviceNode{info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777), info.st_rdev};
  }
  // Gives the node at `path` this owner and mode; whether both took.
  bool applyTo(const std::string& path) const {
    return ::chown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
  }
  bool operator==(const DeviceNode& other) const { return uid == other.uid && gid == other.gid && mode == other.mode; }
};

// A device node given to a user for a test, as the services give a device to
// whoever asked for it, and given back as it was when this ends: the tests
// beside this one take the same loop devices.
class GivenDeviceNode {
public:
  GivenDeviceNode(std::string path, uid_t uid, gid_t gid, mode_t mode = 0600)
      : path_(std::move(path)), saved_(DeviceNode::of(path_)) {
    given_ = saved_ && DeviceNode{uid, gid, mode}.applyTo(path_);
  }
  ~GivenDeviceNode() {
    if (saved_) saved_->applyTo(path_);
  }
  GivenDeviceNode(const GivenDeviceNode&) = delete;
  GivenDeviceNode& operator=(const GivenDeviceNode&) = delete;

  // Whether the node is the user's now.
  explicit operator bool() const { return given_; }
  const std::string& path() const { return path_; }

private:
  std::string path_;
  std::optional<DeviceNode> saved_;
  bool given_ = false;
};

} // namespace orvelfs::testing
