#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace privileged {

// Which file each loop device carries, as the kernel names it in sysfs (" (deleted)"
// appended once the file's name is gone). /sys is checked to be sysfs and the root of its
// mount, and every name below it is opened beneath it without a link or another mount, so
// nothing mounted there can stand in for it.
class LoopFiles {
public:
  struct Bound {
    std::string device; // "loopN"
    std::string file;
  };

  // Every loop device that carries a file. Throws std::system_error when sysfs cannot be read.
  static std::vector<Bound> all();
  // The file `device` ("loopN") carries; nothing when it carries none.
  static std::optional<std::string> of(std::string_view device);
  // `file` without the mark of a removed name.
  static std::string_view withoutDeletedMark(std::string_view file);
};

} // namespace privileged
