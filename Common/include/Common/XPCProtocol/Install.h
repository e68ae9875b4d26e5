#pragma once

#include "ZVXPC/XPCPath.h"
#include "ZVXPC/XPCProtocol.h"

#include <string>
#include <tuple>
#include <vector>

namespace ZVXPC::XPCProtocol::Install {

// The message is the force flag: install even a service whose version is current.
using Message = bool;

// The services that failed to install, by identifier.
struct Error {
  std::vector<std::string> identifiers;

  static constexpr auto codingFields() { return std::tuple{field("identifiers", &Error::identifiers)}; }
  bool operator==(const Error&) const = default;
};

inline const XPCPath<Message, Nothing, Error> path{"install"};

} // namespace ZVXPC::XPCProtocol::Install
