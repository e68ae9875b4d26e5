/*
 * Answers questions about mounts by calling the privileged helpers and turning their
 * std::system_error into empty results. Calls that work on a descriptor or a path leave the reason
 * in errno, while those that return Entry records drop it. Nothing is cached here, so a result
 * describes the mounts only at the time of the call.
 */
#include "fskit/kernel/MountTable.h"

#include "privileged/Mounts.h"
#include "privileged/PathWalk.h"

#include <cerrno>
#include <system_error>

namespace fskit::kernel {

namespace {

MountTable::Entry entryOf(const privileged::MountDescription& mount) {
  MountTable::Entry entry;
  entry.id = mount.identity.id;
  entry.legacyId = mount.legacyId;
  entry.parent = mount.parent;
  entry.device = mount.identity.device;
  entry.mountPoint = mount.mountPoint;
  entry.type = mount.type.name();
  entry.superOptions = mount.options;
  return entry;
}

} // namespace

// Has three outcomes: an empty result means the type could not be told, so it must not be read as
// false.
std::optional<bool> MountTable::isFuse(int fd) {
  try {
    auto mount = privileged::Mounts::describe(privileged::Mounts::identityOf(fd).id);
    if (mount) return mount->type.isFuse();
    errno = ESTALE; // listed in no table of this namespace
  } catch (const std::system_error& error) {
    errno = error.code().value();
  }
  return std::nullopt;
}

support::UniqueFd MountTable::openDirectory(std::string_view path) {
  try {
    return privileged::PathWalk::openDirectory(path);
  } catch (const std::system_error& error) {
    errno = error.code().value();
    return {};
  }
}

// Accepts 1 to 255 bytes without control characters. The loop variable is unsigned so that bytes
// from 0x80 up, as in UTF-8 text, do not become negative and fail the first comparison.
bool MountTable::fitsSource(std::string_view text) {
  constexpr std::size_t longest = 255;
  if (text.empty() || text.size() > longest) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::vector<MountTable::Entry> MountTable::entries() {
  std::vector<Entry> list;
  try {
    for (const auto& mount : privileged::Mounts::all()) list.push_back(entryOf(mount));
  } catch (const std::system_error&) {
    // What could be read: a mount the table cannot tell is not taken for one of ours.
  }
  return list;
}

std::optional<MountTable::Entry> MountTable::find(MountIdentity identity) {
  try {
    auto mount = privileged::Mounts::describe(identity.id);
    // The whole identity must match; an entry found by its id alone is not enough.
    if (mount && mount->identity == identity) return entryOf(*mount);
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

std::optional<MountIdentity> MountTable::identityOf(int fd) {
  try {
    return privileged::Mounts::identityOf(fd);
  } catch (const std::system_error& error) {
    errno = error.code().value();
    return std::nullopt;
  }
}

int MountTable::unmount(MountIdentity mount, int flags) { return privileged::Mounts::unmount(mount, flags); }

} // namespace fskit::kernel
