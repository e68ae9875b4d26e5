#pragma once

#include <cstdint>
#include <string>

namespace hdiutil {

// A blank image: a new regular file of the given size, all zeros.
class ImageFile {
public:
  // Creates the file exclusively and never through a symbolic link; a failed
  // sizing removes the file again.
  static void create(const std::string& path, std::int64_t size);
};

} // namespace hdiutil
