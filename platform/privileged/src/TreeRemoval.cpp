#include "privileged/TreeRemoval.h"

#include "privileged/ActingAs.h"
#include "privileged/SameMount.h"

#include "support/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace privileged {

namespace {

struct DirCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

// The names `directory` holds now.
std::vector<std::string> namesIn(int directory) {
  std::vector<std::string> names;
  int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  Listing listing(::fdopendir(copy));
  if (!listing) {
    ::close(copy);
    return names;
  }
  while (dirent* entry = ::readdir(listing.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  return names;
}

// Removes `name` of `directory` with whatever it holds; whether it went.
bool removeEntry(int directory, const std::string& name, std::size_t depth, std::size_t& budget);

// Removes what `directory` holds; whether all of it went.
bool removeAllIn(int directory, std::size_t depth, std::size_t& budget) {
  bool emptied = true;
  for (const std::string& entry : namesIn(directory)) emptied = removeEntry(directory, entry, depth, budget) && emptied;
  return emptied;
}

bool removeEntry(int directory, const std::string& name, std::size_t depth, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  if (::unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  if (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  if ((errno != ENOTEMPTY && errno != EEXIST) || depth >= TreeRemoval::kMaxDepth) return false;
  support::UniqueFd inner;
  try {
    inner = SameMount::open(directory, name, O_RDONLY | O_DIRECTORY);
  } catch (const std::system_error&) {
    return false; // a mount, or a directory its owner may not enter
  }
  return removeAllIn(inner.get(), depth + 1, budget) && ::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0;
}

} // namespace

bool TreeRemoval::removeContents(int directory, const FileSystemIdentity& owner, std::size_t budget) {
  bool emptied = true;
  for (const std::string& name : namesIn(directory)) {
    if (budget == 0) return false;
    --budget;
    // The names of the directory itself are root's to remove and to open: it is root's.
    if (::unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno == EISDIR && (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)) continue;
    if (errno != ENOTEMPTY && errno != EEXIST) {
      emptied = false;
      continue;
    }
    support::UniqueFd inner;
    try {
      inner = SameMount::open(directory, name, O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error&) {
      emptied = false; // a mount
      continue;
    }
    bool inside;
    {
      // What lies below is its owner's.
      ActingAs as(owner);
      inside = removeAllIn(inner.get(), 1, budget);
    }
    emptied = inside && ::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
  }
  return emptied;
}

} // namespace privileged
