#pragma once

#include "privileged/FileSystemIdentity.h"

#include <cstddef>

namespace privileged {

// Empties a directory of root's by descriptor, whatever a user put into it: no link is
// followed, nothing is looked up on another mount (a volume mounted inside is left, and
// with it its directory), and below the directory itself every step is taken with its
// owner's file-system identity, so nothing goes that the owner could not have removed.
class TreeRemoval {
public:
  static constexpr std::size_t kMaxDepth = 64;

  // Removes what `directory` holds, at most `budget` entries this time. Returns whether it
  // is empty now; what cannot go (a mount, an entry its owner may not remove, a tree deeper
  // than kMaxDepth) is left, and so is the rest once the budget is spent.
  static bool removeContents(int directory, const FileSystemIdentity& owner, std::size_t budget);
};

} // namespace privileged
