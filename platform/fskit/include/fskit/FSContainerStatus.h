#pragma once

#include "fskit/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace fskit {

enum class FSContainerState : std::int64_t { notReady = 0, blocked = 1, ready = 2, active = 3 };

// The state of a file system's container as the file system reports it to
// FSKit, with an error that explains a state that is not ready or active.
class FSContainerStatus {
public:
  static FSContainerStatus notReady() { return FSContainerStatus(FSContainerState::notReady); }
  static FSContainerStatus notReady(Error status) { return FSContainerStatus(FSContainerState::notReady, status); }
  static FSContainerStatus blocked(Error status) { return FSContainerStatus(FSContainerState::blocked, status); }
  static FSContainerStatus ready() { return FSContainerStatus(FSContainerState::ready); }
  static FSContainerStatus active() { return FSContainerStatus(FSContainerState::active); }

  FSContainerState state() const noexcept { return state_; }
  std::optional<Error> status() const {
    if (!status_) return std::nullopt;
    return *status_;
  }

  bool operator==(const FSContainerStatus& other) const {
    return state_ == other.state_ && status() == other.status();
  }

private:
  explicit FSContainerStatus(FSContainerState state) : state_(state) {}
  FSContainerStatus(FSContainerState state, const Error& status)
      : state_(state), status_(std::make_shared<const Error>(status)) {}

  FSContainerState state_;
  std::shared_ptr<const Error> status_;
};

} // namespace fskit
