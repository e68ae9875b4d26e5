#pragma once

#include "fskit/Data.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fskit {

// A file name as raw bytes: FSKit does not require names to be text. Immutable;
// passed by reference (FSFileNameRef), so an operation can answer FSKit with the
// very name object it received.
class FSFileName {
public:
  explicit FSFileName(Data data) : data_(std::move(data)) {}

  static std::shared_ptr<FSFileName> withString(std::string_view text) {
    return std::make_shared<FSFileName>(Data(text));
  }
  static std::shared_ptr<FSFileName> withData(Data data) { return std::make_shared<FSFileName>(std::move(data)); }

  const Data& data() const noexcept { return data_; }
  // The name as text when its bytes are valid UTF-8; nothing otherwise.
  std::optional<std::string> string() const;

private:
  Data data_;
};

using FSFileNameRef = std::shared_ptr<FSFileName>;

} // namespace fskit
