// Reading and replacing the strings of a fuse_arg_vector.
#pragma once

#include <string>
#include <vector>

#include "orvelfs3/fuse_common.h"

namespace orvelfs3 {

std::vector<std::string> argStrings(const fuse_arg_vector &args);

// Makes args an allocated copy of strings; 0, or -1 when memory is short
// (args is then left as it was).
int replaceArgs(fuse_arg_vector &args, const std::vector<std::string> &strings);

// Releases what an allocated vector owns and empties it.
void freeArgs(fuse_arg_vector &args);

} // namespace orvelfs3
