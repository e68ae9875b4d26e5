/*
 * Keeps two tables: reservations for devices still being made and records for those that exist. A
 * caller reserves a place, can claim a name for its ticket and then records the device, which
 * swaps the reservation for a record; cancel gives the place back instead. Reserving counts both
 * tables against the limits, so requests under way cannot together exceed them.
 */
#include "ZVDaemon/DeviceLedger.h"

#include "log/FatalError.h"

#include <algorithm>

namespace ZVDaemon {

std::variant<DeviceLedger::Ticket, DeviceLedger::Refusal> DeviceLedger::reserve(uid_t user,
                                                                                const std::string& imageName,
                                                                                const Limits& limits) {
  // With a limit of 8, 5 records and 3 reservations already refuse the next volume. User 0 is
  // exempt only from the per-user limit below.
  if (volumes() >= limits.volumes) return Refusal::tooManyVolumes;
  if (user != 0 && heldBy(user) >= limits.perUser) return Refusal::userHoldsEnough;
  const Ticket ticket = nextTicket_++;
  reservations_.emplace(ticket, Reservation{user, imageName, std::nullopt});
  return ticket;
}

void DeviceLedger::cancel(Ticket ticket) { reservations_.erase(ticket); }

// Takes out and returns any record already under this name, so the caller holds what was replaced.
// Until the reservation ends, putBack and adopt turn the name away.
std::optional<DeviceRecord> DeviceLedger::claimName(Ticket ticket, const std::string& name) {
  auto reservation = reservations_.find(ticket);
  if (reservation == reservations_.end()) fatalError("a device claimed without its place");
  reservation->second.name = name;
  std::optional<DeviceRecord> replaced;
  if (auto found = records_.find(name); found != records_.end()) {
    replaced = std::move(found->second);
    records_.erase(found);
  }
  return replaced;
}

const DeviceRecord& DeviceLedger::record(Ticket ticket, DeviceRecord record) {
  if (reservations_.erase(ticket) == 0) fatalError("a device recorded without its place");
  // A fresh number for each record lets take tell this device from an earlier one under the same
  // name.
  record.generation = ++generations_;
  // Copied first, because the record is moved from in the insertion below.
  const std::string name = record.name;
  return records_.insert_or_assign(name, std::move(record)).first->second;
}

std::size_t DeviceLedger::heldBy(uid_t user) const {
  auto recorded = std::count_if(records_.begin(), records_.end(),
                                [&](const auto& entry) { return entry.second.owner == user; });
  auto coming = std::count_if(reservations_.begin(), reservations_.end(),
                              [&](const auto& entry) { return entry.second.user == user; });
  return static_cast<std::size_t>(recorded + coming);
}

std::size_t DeviceLedger::volumes() const { return records_.size() + reservations_.size(); }

bool DeviceLedger::makes(const std::string& imageName) const {
  return std::any_of(reservations_.begin(), reservations_.end(),
                     [&](const auto& entry) { return entry.second.imageName == imageName; });
}

bool DeviceLedger::claims(const std::string& name) const {
  return std::any_of(reservations_.begin(), reservations_.end(),
                     [&](const auto& entry) { return entry.second.name == name; });
}

DeviceRecord* DeviceLedger::find(const std::string& name) {
  auto found = records_.find(name);
  return found == records_.end() ? nullptr : &found->second;
}

std::optional<DeviceRecord> DeviceLedger::take(const std::string& name, std::uint64_t generation) {
  auto found = records_.find(name);
  if (found == records_.end() || found->second.generation != generation) return std::nullopt;
  DeviceRecord record = std::move(found->second);
  records_.erase(found);
  return record;
}

// The record keeps its old generation, and emplace leaves a newer record under the same name in
// place.
void DeviceLedger::putBack(DeviceRecord record) {
  if (claims(record.name)) return;
  const std::string name = record.name;
  records_.emplace(name, std::move(record));
}

bool DeviceLedger::adopt(DeviceRecord record) {
  if (claims(record.name) || records_.contains(record.name)) return false;
  record.generation = ++generations_;
  const std::string name = record.name;
  records_.emplace(name, std::move(record));
  return true;
}

} // namespace ZVDaemon
