#include "ErrorNumber.h"

#include "fskit/FSErrorCode.h"

#include <cerrno>

namespace fskit::kernel {

int errorNumber(const Error& error) {
  if (error.isPOSIX()) {
    // The kernel refuses errors outside 1..4095 (-ERANGE at best); EIO is honest.
    if (error.code() > 0 && error.code() < 4096) return static_cast<int>(error.code());
    return EIO;
  }
  if (error.domain() == Error::fskitDomain) {
    switch (static_cast<FSErrorCode>(error.code())) {
    case FSErrorCode::resourceUnrecognized: return ENODEV;
    case FSErrorCode::resourceDamaged: return EUCLEAN;
    case FSErrorCode::statusOperationInProgress: return EBUSY;
    case FSErrorCode::statusOperationPaused: return EAGAIN;
    case FSErrorCode::invalidDirectoryCookie: return EINVAL;
    case FSErrorCode::moduleLoadFailed:
    case FSErrorCode::resourceUnusable: return EIO;
    }
  }
  return EIO;
}

int errorNumber(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const Error& error) {
    return errorNumber(error);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (...) {
    return EIO;
  }
}

} // namespace fskit::kernel
