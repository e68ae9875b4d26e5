#include "MountTable.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace fskit::kernel {

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t j = 1; j <= 3; ++j) {
        char c = field[i + j];
        if (c < '0' || c > '7') octal = false;
        else value = value * 8 + (c - '0');
      }
      if (octal) {
        text.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    text.push_back(field[i]);
  }
  return text;
}

struct Entry {
  dev_t device;
  std::string mountPoint;
  std::string type;
};

std::vector<Entry> entries() {
  std::vector<Entry> list;
  std::ifstream file("/proc/self/mountinfo");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
    std::string word;
    while (fields >> word && word != "-") {
    }
    std::string type;
    fields >> type;
    unsigned major = 0, minor = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) continue;
    list.push_back(Entry{makedev(major, minor), unescape(point), type});
  }
  return list;
}

} // namespace

std::optional<dev_t> MountTable::deviceOf(const std::string& mountPoint) {
  std::optional<dev_t> device;
  for (const auto& entry : entries()) {
    if (entry.mountPoint == mountPoint && (entry.type == "fuse" || entry.type.rfind("fuse.", 0) == 0))
      device = entry.device;
  }
  return device;
}

bool MountTable::isMounted(const std::string& mountPoint, dev_t device) {
  for (const auto& entry : entries()) {
    if (entry.mountPoint == mountPoint && entry.device == device) return true;
  }
  return false;
}

} // namespace fskit::kernel
