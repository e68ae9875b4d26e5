/*
 * Carries the answer of a probe: how far a resource can be used, plus the name and container
 * identifier found on it. The named factories are the way to build a filled result, since the
 * constructor that takes values is private. That keeps the fields in step: a result other than
 * notRecognized is built with both a name and an identifier.
 */
#pragma once

#include "fskit/FSContainerIdentifier.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace fskit {

enum class FSMatchResult : std::int64_t {
  notRecognized = 0,
  recognized = 1,
  usableButLimited = 2,
  usable = 3,
};

// What a probe found on a resource.
class FSProbeResult {
public:
  FSProbeResult() = default;

  // The braces pick the default constructor, so the name and identifier stay absent; check them
  // before dereferencing.
  static FSProbeResult notRecognized() { return {}; }
  static FSProbeResult recognized(std::string name, FSContainerIdentifier containerID) {
    return {FSMatchResult::recognized, std::move(name), containerID};
  }
  static FSProbeResult usableButLimited(std::string name, FSContainerIdentifier containerID) {
    return {FSMatchResult::usableButLimited, std::move(name), containerID};
  }
  static FSProbeResult usable(std::string name, FSContainerIdentifier containerID) {
    return {FSMatchResult::usable, std::move(name), containerID};
  }

  FSMatchResult result() const noexcept { return result_; }
  const std::optional<std::string>& name() const noexcept { return name_; }
  const std::optional<FSContainerIdentifier>& containerID() const noexcept { return containerID_; }

  // Compares all three fields, so two usable results with different names are unequal.
  bool operator==(const FSProbeResult&) const = default;

private:
  FSProbeResult(FSMatchResult result, std::string name, FSContainerIdentifier containerID)
      : result_(result), name_(std::move(name)), containerID_(containerID) {}

  FSMatchResult result_ = FSMatchResult::notRecognized;
  std::optional<std::string> name_;
  std::optional<FSContainerIdentifier> containerID_;
};

} // namespace fskit
