#pragma once

#include "ZVXPC/Coding/Codable.h"
#include "ZVXPC/XPCPath.h"

#include <cstdint>

// Every component declares its message kinds in this namespace: a kind is a nested
// namespace with its Message, Reply and Error types and its `path`.
namespace ZVXPC::XPCProtocol {

// The envelope's own failures; never sent.
enum class Error { unexpectedType, missingMessagePart };

const char* describe(Error error) noexcept;

// "version": the serving program's bundle version.
namespace Version {
ZVXPC_CODABLE_ENUM(Error, bundleVersionLookupFailed)
inline const XPCPath<Nothing, std::int64_t, Error> path{"version"};
} // namespace Version

} // namespace ZVXPC::XPCProtocol
