// Kernel interfaces newer than the C library's headers: the records and
// numbers of statmount, listmount, statx's unique mount id and the pidfd's
// information. Their layouts are the kernel's stable ABI.
#pragma once

#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <cstdint>

namespace privileged::kernel {

// Asked for in statx's mask and looked for again in the answer's mask; without the bit there, the
// mount id is the reused kind.
inline constexpr unsigned kStatxMountIdUnique = 0x00004000U;

#ifndef SYS_statmount
// One test covers both calls, since the kernel gained them together.
inline constexpr long kSysStatmount = 457;
inline constexpr long kSysListmount = 458;
#else
inline constexpr long kSysStatmount = SYS_statmount;
inline constexpr long kSysListmount = SYS_listmount;
#endif

// Shared by both calls, with param read differently: statmount takes the wanted kStatmount bits
// there, listmount the last id already seen. The fields add up to 4 + 4 + 8 + 8 = 24 bytes, the
// size sent along.
struct MountIdRequest {
  std::uint32_t size;
  std::uint32_t spare;
  std::uint64_t mountId;
  std::uint64_t param;
};
inline constexpr std::uint32_t kMountIdRequestSize = 24;
// Given to listmount as the parent, it means the root of the caller's mount namespace.
inline constexpr std::uint64_t kListMountRoot = ~std::uint64_t(0);

inline constexpr std::uint64_t kStatmountSbBasic = 0x1;
inline constexpr std::uint64_t kStatmountMntBasic = 0x2;
inline constexpr std::uint64_t kStatmountMntPoint = 0x10;
inline constexpr std::uint64_t kStatmountFsType = 0x20;
inline constexpr std::uint64_t kStatmountMntOpts = 0x80;
inline constexpr std::uint64_t kStatmountFsSubtype = 0x100;

// A fixed head of 512 bytes; string offsets count from its end, so offset 0 is byte 512 of the
// answer.
struct Statmount {
  std::uint32_t size;
  std::uint32_t mountOptions; // string offset
  // Tells which groups of fields the kernel filled in; the others must not be relied on.
  std::uint64_t mask;
  std::uint32_t deviceMajor;
  std::uint32_t deviceMinor;
  std::uint64_t magic;
  std::uint32_t superFlags;
  std::uint32_t fileSystemType; // string offset
  std::uint64_t mountId;
  std::uint64_t parentId;
  std::uint32_t oldMountId;
  std::uint32_t oldParentId;
  std::uint64_t attributes;
  std::uint64_t propagation;
  std::uint64_t peerGroup;
  std::uint64_t master;
  std::uint64_t propagateFrom;
  std::uint32_t mountRoot;  // string offset
  std::uint32_t mountPoint; // string offset
  std::uint64_t namespaceId;
  std::uint32_t fileSystemSubtype; // string offset
  std::uint32_t superSource;
  std::uint32_t optionCount;
  std::uint32_t optionArray;
  std::uint32_t securityOptionCount;
  std::uint32_t securityOptionArray;
  std::uint64_t supportedMask;
  std::uint32_t uidMapCount;
  std::uint32_t uidMap;
  std::uint32_t gidMapCount;
  std::uint32_t gidMap;
  // Pads the 168 bytes above by 43 * 8 = 344 to 512. A field added above must take its room from
  // here, or the strings are looked for in the wrong place.
  std::uint64_t spare[43];
  // strings follow
};
static_assert(sizeof(Statmount) == 512);

struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupId;
  std::uint32_t pid;
  std::uint32_t tgid;
  std::uint32_t ppid;
  std::uint32_t ruid;
  std::uint32_t rgid;
  std::uint32_t euid;
  std::uint32_t egid;
  std::uint32_t suid;
  std::uint32_t sgid;
  std::uint32_t fsuid;
  std::uint32_t fsgid;
  std::int32_t exitCode;
};
static_assert(sizeof(PidfdInfo) == 64);
inline constexpr std::uint64_t kPidfdInfoPid = 1;
inline constexpr std::uint64_t kPidfdInfoCreds = 2;
// The record's size is part of the request number, so changing PidfdInfo changes the request too.
inline constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

} // namespace privileged::kernel
