#pragma once

#include <string>
#include <vector>

namespace hdiutil {

// One loop device that has a backing file.
struct AttachedImage {
  std::string devEntry;  // "/dev/loopN"
  std::string imagePath; // backing file as the kernel reports it
};

// Loop devices under devRoot ("/dev") as the kernel's loop driver manages them.
class LoopDevice {
public:
  // Binds the image to a free loop device and returns its device path. The image
  // is attached read-only when it cannot be opened for writing.
  static std::string attach(const std::string& imagePath, const std::string& devRoot = "/dev");

  enum class Detached { now, onLastClose };
  // Unbinds the device named "loopN"; any other name is refused, and so is a device a file
  // system is mounted from. One that another process has open goes when it is closed.
  static Detached detach(const std::string& bsdName, const std::string& devRoot = "/dev");

  // Every loop device that has a backing file, in device-number order.
  static std::vector<AttachedImage> attachedImages(const std::string& devRoot = "/dev");

  // True for "loopN" with N decimal digits only.
  static bool isLoopName(const std::string& name);
};

} // namespace hdiutil
