#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <vector>

namespace ZVDaemon {

// Who has a block device open, read from /proc: a device still open in some process (the
// module serving its volume) is in use, whoever asked for it.
class DeviceUsers {
public:
  // The processes but this one that have the device `device` (its st_rdev) open.
  static std::vector<pid_t> holders(dev_t device);
  // The same for several devices in one pass over the processes; a device nobody has open
  // is left out.
  static std::map<dev_t, std::vector<pid_t>> holders(const std::set<dev_t>& devices);
  // Whether the process `pid`, still the one `process` pins, has it open.
  static bool holds(pid_t pid, int process, dev_t device);
};

} // namespace ZVDaemon
