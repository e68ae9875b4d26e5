#pragma once

#include "fskit/Error.h"

#include <cstddef>
#include <optional>
#include <tuple>

namespace fskit {

// What one reply handler received: the results, and the error if any.
template <class... Results> struct Outcome {
  std::tuple<Results...> values;
  std::optional<Error> error;

  bool ok() const noexcept { return !error.has_value(); }
  template <std::size_t I = 0> const auto& value() const { return std::get<I>(values); }
};

} // namespace fskit
