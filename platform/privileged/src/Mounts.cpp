/*
 * Reads the kernel's mount table and unmounts by identity instead of by path. One helper lists
 * mount ids, another turns an id into a description, and the public methods combine and filter the
 * two. A mount may vanish between these steps, so an id no longer known is skipped and is not an
 * error. An identity is the unique id together with the device; identityOf() gets it from a
 * descriptor, and unmount() uses that to confirm its target right before the call.
 */
#include "privileged/Mounts.h"

#include "privileged/PathWalk.h"

#include "KernelInterfaces.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace privileged {

namespace {

[[noreturn]] void fail(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

// The size covers head and strings together. With a size of 600 and an offset of 80 the string
// starts at byte 592, and at most 8 bytes are looked at. An offset past the end gives an empty
// string.
std::string textAt(const kernel::Statmount& record, std::size_t size, std::uint32_t offset) {
  const char* strings = reinterpret_cast<const char*>(&record + 1);
  std::size_t start = sizeof record + offset;
  if (start >= size) return {};
  return std::string(strings + offset, ::strnlen(strings + offset, size - start));
}

std::optional<MountDescription> statmount(std::uint64_t id) {
  kernel::MountIdRequest request{kernel::kMountIdRequestSize, 0, id,
                                 kernel::kStatmountSbBasic | kernel::kStatmountMntBasic | kernel::kStatmountMntPoint |
                                     kernel::kStatmountFsType | kernel::kStatmountMntOpts |
                                     kernel::kStatmountFsSubtype};
  // Words instead of bytes, so that the buffer is aligned for the record laid over it below.
  std::vector<std::uint64_t> buffer(1024); // 8 KiB, grown on EOVERFLOW
  for (;;) {
    long result = ::syscall(kernel::kSysStatmount, &request, buffer.data(), buffer.size() * sizeof(std::uint64_t), 0);
    if (result == 0) break;
    if (errno == ENOENT) return std::nullopt;
    // Grows fourfold from 1024 words to 1048576 (8 MiB); an overflow at that size is thrown.
    if (errno == EOVERFLOW && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    fail(errno, "statmount");
  }
  const auto& record = *reinterpret_cast<const kernel::Statmount*>(buffer.data());
  // The record's own size is not taken beyond the buffer, which keeps textAt() inside it.
  std::size_t size = std::min<std::size_t>(record.size, buffer.size() * sizeof(std::uint64_t));
  MountDescription mount;
  mount.identity = {record.mountId, makedev(record.deviceMajor, record.deviceMinor)};
  mount.parent = record.parentId;
  mount.legacyId = record.oldMountId;
  std::string type = textAt(record, size, record.fileSystemType);
  // Type and subtype are joined with a dot: "fuse" and "x" give "fuse.x", the form
  // FileSystemType::isFuse() matches.
  if ((record.mask & kernel::kStatmountFsSubtype) && record.fileSystemSubtype != 0) {
    std::string subtype = textAt(record, size, record.fileSystemSubtype);
    if (!subtype.empty()) type += "." + subtype;
  }
  mount.type = FileSystemType(std::move(type));
  mount.mountPoint = textAt(record, size, record.mountPoint);
  if (record.mask & kernel::kStatmountMntOpts) mount.options = textAt(record, size, record.mountOptions);
  return mount;
}

// The ids of every mount below `parent` (the whole subtree).
std::vector<std::uint64_t> listmount(std::uint64_t parent) {
  std::vector<std::uint64_t> ids;
  std::uint64_t last = 0;
  for (;;) {
    // A page at a time: the last id given is where the next call goes on.
    kernel::MountIdRequest request{kernel::kMountIdRequestSize, 0, parent, last};
    std::uint64_t page[512];
    long count = ::syscall(kernel::kSysListmount, &request, page, std::size(page), 0u);
    if (count < 0) {
      // The parent is gone; what was gathered so far is the answer.
      if (errno == ENOENT) return ids;
      fail(errno, "listmount");
    }
    ids.insert(ids.end(), page, page + count);
    // A page that is not full is the last. With exactly 1024 mounts there are three calls, giving
    // 512, 512 and 0 ids. Past this line the page is full, so its last entry exists.
    if (static_cast<std::size_t>(count) < std::size(page)) return ids;
    last = page[count - 1];
  }
}

} // namespace

// Takes the owner from the mount options: "rw,user_id=1000,group_id=1000" gives 1000. A missing or
// malformed number gives an empty result.
std::optional<uid_t> MountDescription::fuseOwner() const {
  std::string_view rest = options;
  while (!rest.empty()) {
    std::string_view option = rest.substr(0, rest.find(','));
    // Removes the option and its comma; the last option has no comma, hence the minimum.
    rest.remove_prefix(std::min(rest.size(), option.size() + 1));
    if (!option.starts_with("user_id=")) continue;
    std::string digits(option.substr(8));
    // Ten digits are enough for a 32-bit user id. Checking for digits alone matters because stoul
    // would also take a sign or leading blanks.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    unsigned long value = std::stoul(digits);
    // The highest value, 4294967295, means "no user" to the kernel and is refused with everything
    // above it.
    if (value >= static_cast<unsigned long>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

MountIdentity Mounts::identityOf(int fd) {
  constexpr int kFlags = AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC;
  struct statx status {};
  // Without syncing: a volume that hangs is not asked.
  if (::statx(fd, "", kFlags, kernel::kStatxMountIdUnique, &status) == 0) {
    // An older kernel succeeds too but gives the reused id, which must not pass for a unique one.
    if (!(status.stx_mask & kernel::kStatxMountIdUnique)) fail(ENOSYS, "statx without unique mount ids");
    return {status.stx_mnt_id, makedev(status.stx_dev_major, status.stx_dev_minor)};
  }
  if (errno != EACCES) fail(errno, "statx");
  // A FUSE mount that lets only its owner in refuses any question but one
  // asking for nothing, which still tells its legacy id and device: the
  // unique id is found among the mounts by those.
  if (::statx(fd, "", kFlags, 0, &status) != 0) fail(errno, "statx");
  // Legacy ids are small and reused, so the device has to agree as well.
  MountIdentity legacy{status.stx_mnt_id, makedev(status.stx_dev_major, status.stx_dev_minor)};
  for (std::uint64_t id : listmount(kernel::kListMountRoot)) {
    auto mount = statmount(id);
    if (mount && mount->legacyId == legacy.id && mount->identity.device == legacy.device) return mount->identity;
  }
  fail(ESTALE, "mount not listed");
}

std::optional<MountDescription> Mounts::describe(std::uint64_t id) { return statmount(id); }

bool Mounts::attached(const MountIdentity& identity) {
  auto found = statmount(identity.id);
  return found && found->identity == identity;
}

std::vector<MountDescription> Mounts::all() {
  std::vector<MountDescription> mounts;
  for (std::uint64_t id : listmount(kernel::kListMountRoot)) {
    if (auto mount = statmount(id)) mounts.push_back(std::move(*mount));
  }
  return mounts;
}

std::vector<MountDescription> Mounts::childrenOf(std::uint64_t parent) {
  std::vector<MountDescription> mounts;
  for (std::uint64_t id : listmount(parent)) {
    auto mount = statmount(id);
    // The list covers the whole subtree; the parent id singles out the direct children.
    if (mount && mount->parent == parent) mounts.push_back(std::move(*mount));
  }
  return mounts;
}

// Returns 0 or an errno value. ENOENT from the check below means the mount is gone, ESTALE that
// its path no longer leads to it.
int Mounts::unmount(const MountIdentity& identity, int flags) {
  std::optional<MountDescription> mount;
  try {
    mount = statmount(identity.id);
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  if (!mount || mount->identity != identity) return ENOENT;
  std::filesystem::path path(mount->mountPoint);
  if (!path.is_absolute() || !path.has_filename()) return EINVAL; // the namespace's root, or out of reach
  int result = 0;
  // A thread of its own: the working directory is changed for this one unmount.
  std::thread([&] {
    // An exception leaving the thread's function would end the process, so errors are turned into
    // a result here.
    try {
      support::UniqueFd parent = PathWalk::openDirectory(path.parent_path().string());
      // The last name is looked up in the parent too.
      PathWalk::checkLookUpIn(parent.get());
      support::UniqueFd top = PathWalk::openBelow(parent.get(), path.filename().string(), O_PATH);
      // Opening the name lands on the topmost mount there. If another mount covers the wanted one,
      // the identities differ and nothing is unmounted.
      bool same = identityOf(top.get()) == identity;
      top.reset(); // a descriptor of it would keep it busy
      if (!same) {
        result = ESTALE;
        return;
      }
      // Threads share one working directory until unshare gives this one its own; without it,
      // fchdir would move the whole process.
      if (::unshare(CLONE_FS) != 0 || ::fchdir(parent.get()) != 0) {
        result = errno;
        return;
      }
      // One name relative to the checked parent, so the kernel does not walk the full path again.
      if (::umount2(path.filename().c_str(), flags | UMOUNT_NOFOLLOW) != 0) result = errno;
    } catch (const std::system_error& error) {
      result = error.code().value() == ENOENT ? ESTALE : error.code().value();
    }
  }).join();
  return result;
}

} // namespace privileged
