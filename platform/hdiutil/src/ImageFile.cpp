/*
 * Makes a blank image by extending a newly created file to its size and syncing it.
 */
#include "ImageFile.h"

#include "ToolError.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

namespace hdiutil {

void ImageFile::create(const std::string& path, std::int64_t size) {
  if (size <= 0) throw ToolError("create: size must be positive");
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) throw ToolError::fromErrno(path);
  if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0 || ::fsync(file.get()) != 0) {
    // Saved first, since unlink() may overwrite errno before the exception is built.
    int error = errno;
    ::unlink(path.c_str());
    throw ToolError::fromErrno(path, error);
  }
}

} // namespace hdiutil
