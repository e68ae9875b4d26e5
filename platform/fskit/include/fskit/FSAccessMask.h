/*
 * Gives each access right its own bit, so rights combine with | and are tested with &. Some bits
 * carry two names, one for files and one for directories.
 */
#pragma once

#include <cstdint>

namespace fskit {

// The rights an access check asks for; a bit set.
using FSAccessMask = std::uint64_t;

namespace FSAccess {
inline constexpr FSAccessMask readData = 1u << 1;
// The same bit as readData: a mask of 2 means reading a file or listing a directory, depending on
// the item. The same holds for addFile, search and addSubdirectory with the right each is set to.
inline constexpr FSAccessMask listDirectory = readData;
inline constexpr FSAccessMask writeData = 1u << 2;
inline constexpr FSAccessMask addFile = writeData;
inline constexpr FSAccessMask execute = 1u << 3;
inline constexpr FSAccessMask search = execute;
inline constexpr FSAccessMask deleteItem = 1u << 4;
inline constexpr FSAccessMask appendData = 1u << 5;
inline constexpr FSAccessMask addSubdirectory = appendData;
inline constexpr FSAccessMask deleteChild = 1u << 6;
inline constexpr FSAccessMask readAttributes = 1u << 7;
inline constexpr FSAccessMask writeAttributes = 1u << 8;
inline constexpr FSAccessMask readXattr = 1u << 9;
inline constexpr FSAccessMask writeXattr = 1u << 10;
inline constexpr FSAccessMask readSecurity = 1u << 11;
inline constexpr FSAccessMask writeSecurity = 1u << 12;
inline constexpr FSAccessMask takeOwnership = 1u << 13;
} // namespace FSAccess

} // namespace fskit
