#pragma once

#include "ZVXPC/Coding/CodingContext.h"

#include <exception>
#include <optional>
#include <string>

namespace ZVXPC {

// Why a value could not be decoded. `type` names the expected type for type mismatch and
// value not found; `key` is the missing key for key not found.
class DecodingError : public std::exception {
public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  static DecodingError typeMismatch(std::string type, CodingContext context) {
    return DecodingError(Kind::typeMismatch, std::move(type), std::nullopt, std::move(context));
  }
  static DecodingError valueNotFound(std::string type, CodingContext context) {
    return DecodingError(Kind::valueNotFound, std::move(type), std::nullopt, std::move(context));
  }
  static DecodingError keyNotFound(CodingKey key, CodingContext context) {
    return DecodingError(Kind::keyNotFound, {}, std::move(key), std::move(context));
  }
  static DecodingError dataCorrupted(CodingContext context) {
    return DecodingError(Kind::dataCorrupted, {}, std::nullopt, std::move(context));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& type() const noexcept { return type_; }
  const std::optional<CodingKey>& key() const noexcept { return key_; }
  const CodingContext& context() const noexcept { return context_; }
  const char* what() const noexcept override { return message_.c_str(); }

private:
  DecodingError(Kind kind, std::string type, std::optional<CodingKey> key, CodingContext context);

  Kind kind_;
  std::string type_;
  std::optional<CodingKey> key_;
  CodingContext context_;
  std::string message_;
};

} // namespace ZVXPC
