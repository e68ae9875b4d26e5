#pragma once

#include "Common/XPCProtocol/MountVolume.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mountprogram {

// A command line the program cannot act on.
class UsageError : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

// "mount [-o OPTIONS]... [-q] MOUNTPOINT", as the FUSE library runs the program.
struct MountCommand {
  static constexpr const char* kUsage = "orvelfs mount [-o OPTIONS] [-q] MOUNTPOINT";

  std::filesystem::path mountPoint;
  // Each -o group split at unescaped commas, escapes removed, in command-line order.
  std::vector<std::string> options;
  bool quiet = false;
  // The file system's executable (_FUSE_DAEMON_PATH from the library), which
  // names the mount when no "fsname=" does.
  std::filesystem::path fileSystemProgram;

  // `arguments` without the program name. Throws UsageError.
  static MountCommand parse(const std::vector<std::string>& arguments);

  // What the volume is told: the mount flags the options ask for (later options override
  // earlier ones) and the name from "volname=".
  ZVXPC::XPCProtocol::MountVolume::MountOptions mountOptions() const;
  bool readOnly() const;
  // What the mount table lists as the mount's source: the last "fsname=", else the
  // file system's program name when it can stand there; empty leaves it to the kernel host.
  std::string source() const;
  // The options the kernel mount itself applies, in command-line order, for zvfskitd.
  std::vector<std::string> kernelMountOptions() const;
};

} // namespace mountprogram
