#pragma once

#include <compare>

namespace ZVFSModule {

// A version of the system FSKit runs on.
struct SystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;

  auto operator<=>(const SystemVersion&) const = default;

  // The system this process runs on. FSKit's stand-in offers every resource
  // kind, generic URL resources included, as FSKit does from 26.0.
  static SystemVersion running() { return {26, 0, 0}; }
  // The first system with generic URL resources.
  static constexpr SystemVersion genericURLResources() { return {26, 0, 0}; }
};

} // namespace ZVFSModule
