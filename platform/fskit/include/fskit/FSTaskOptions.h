#pragma once

#include <string>
#include <vector>

namespace fskit {

// Options FSKit passes to load, unload, mount and activation.
struct FSTaskOptions {
  std::vector<std::string> taskOptions;
};

} // namespace fskit
