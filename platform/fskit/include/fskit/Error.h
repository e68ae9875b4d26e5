#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace fskit {

// An error object as FSKit passes it through reply handlers: a domain, a code
// and a description. Thrown and caught by value.
class Error : public std::exception {
public:
  // The domain of errors that carry a POSIX error number as their code.
  static constexpr std::string_view posixDomain = "NSPOSIXErrorDomain";
  // The domain of FSKit's own error codes (FSErrorCode).
  static constexpr std::string_view fskitDomain = "FSKitErrorDomain";

  Error(std::string domain, std::int64_t code, std::string description = {});

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool isPOSIX() const noexcept { return domain_ == posixDomain; }

  bool operator==(const Error& other) const noexcept { return domain_ == other.domain_ && code_ == other.code_; }

private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
};

// FSKit's error object of the POSIX domain for an error number. Never fails.
Error fs_errorForPOSIXError(int code);

} // namespace fskit
