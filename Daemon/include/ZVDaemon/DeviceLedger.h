#pragma once

#include "ZVDaemon/DeviceRecord.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ZVDaemon {

// The daemon's account of its devices: a record for each device it made and a place for
// each activation on its way. Bookkeeping alone, without effects; the daemon serialises
// the calls.
//
// An activation takes its place before it makes or awaits anything, so the bounds hold
// however many requests run at once: each sees the places the others took.
class DeviceLedger {
public:
  struct Limits {
    // Devices one user other than root may hold at once.
    std::size_t perUser = 8;
    // Devices of everyone, root included.
    std::size_t volumes = 0;
  };
  enum class Refusal { userHoldsEnough, tooManyVolumes };
  using Ticket = std::uint64_t;

  // A place for a device of `user` whose image will be `imageName`.
  std::variant<Ticket, Refusal> reserve(uid_t user, const std::string& imageName, const Limits& limits);
  // Gives the place back: the activation failed.
  void cancel(Ticket ticket);
  // The activation's device got the number `name`. A record that still names it is dropped
  // and returned: the number came back to us, so its earlier device went without us.
  std::optional<DeviceRecord> claimName(Ticket ticket, const std::string& name);
  // The activation's device is ready: its record takes the ticket's place, with a
  // generation of its own. Returns the record as kept.
  const DeviceRecord& record(Ticket ticket, DeviceRecord record);

  // Devices `user` holds or is getting.
  std::size_t heldBy(uid_t user) const;
  // Devices of everyone, those on their way included.
  std::size_t volumes() const;
  // Whether an activation on its way makes the image `imageName`, or got the number `name`:
  // what looks like a leftover of an earlier run may be one of these.
  bool makes(const std::string& imageName) const;
  bool claims(const std::string& name) const;

  DeviceRecord* find(const std::string& name);
  // Removes and returns the record of `name` when it is still the one of `generation`.
  std::optional<DeviceRecord> take(const std::string& name, std::uint64_t generation);
  // Puts back a record taken for a release that failed, unless its name was claimed since.
  void putBack(DeviceRecord record);
  // Takes in a device an earlier run made, unless its name is recorded or claimed; whether
  // it was taken in.
  bool adopt(DeviceRecord record);
  // The records, by name.
  std::map<std::string, DeviceRecord>& records() { return records_; }
  const std::map<std::string, DeviceRecord>& records() const { return records_; }

private:
  struct Reservation {
    uid_t user = 0;
    std::string imageName;
    std::optional<std::string> name;
  };

  std::map<Ticket, Reservation> reservations_;
  std::map<std::string, DeviceRecord> records_;
  Ticket nextTicket_ = 1;
  std::uint64_t generations_ = 0;
};

} // namespace ZVDaemon
