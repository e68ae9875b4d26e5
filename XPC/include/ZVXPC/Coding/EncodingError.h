/*
 * Carries a value that could not be encoded, the place where that happened and a message built
 * once at construction.
 */
#pragma once

#include "ZVXPC/Coding/CodingContext.h"

#include <fmt/format.h>

#include <any>
#include <exception>
#include <string>

namespace ZVXPC {

// The one encoding failure: a value that cannot be encoded.
class EncodingError : public std::exception {
public:
  enum class Kind { invalidValue };

  static EncodingError invalidValue(std::any value, CodingContext context) {
    return EncodingError(Kind::invalidValue, std::move(value), std::move(context));
  }

  Kind kind() const noexcept { return kind_; }
  // May be empty: the refusal of 128-bit integers passes no value.
  const std::any& value() const noexcept { return value_; }
  const CodingContext& context() const noexcept { return context_; }
  const char* what() const noexcept override { return message_.c_str(); }

private:
  EncodingError(Kind kind, std::any value, CodingContext context)
      : kind_(kind), value_(std::move(value)), context_(std::move(context)),
        message_(fmt::format("EncodingError.invalidValue at \"{}\": {}", pathDescription(context_.codingPath),
                             context_.debugDescription)) {}

  Kind kind_;
  std::any value_;
  // Must stay declared before message_. Members initialize in this order, and the message is
  // formatted from context_ after the parameter has been moved from. Path a, b with text "x"
  // gives: EncodingError.invalidValue at "a.b": x
  CodingContext context_;
  std::string message_;
};

} // namespace ZVXPC
