/*
 * Records mount points by name and decides, without touching the file system, who may add or take
 * over one and what becomes of it once its requester has ended.
 */
#include "ZVDaemon/MountPointLedger.h"

#include <algorithm>

namespace ZVDaemon {

bool MountPointLedger::mayAdd(uid_t user, std::size_t perUser) const { return user == 0 || heldBy(user) < perUser; }

bool MountPointLedger::mayTakeOver(const MountPointRecord& record, uid_t user, bool mounted) {
  return record.user == user && !mounted;
}

// A living requester keeps its mount point whatever its state. After that, a mounted one stays if
// handed over and is closed if not; an unmounted one is removed if it is ours, otherwise only its
// record goes.
MountPointLedger::Step MountPointLedger::next(const MountPointRecord& record, bool ours, bool mounted) {
  if (record.requester.alive()) return Step::keep;
  if (mounted) return record.handed ? Step::keep : Step::close;
  return ours ? Step::remove : Step::forget;
}

std::size_t MountPointLedger::heldBy(uid_t user) const {
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(),
                                                [&](const auto& entry) { return entry.second.user == user; }));
}

MountPointRecord* MountPointLedger::find(const std::string& name) {
  auto found = records_.find(name);
  return found == records_.end() ? nullptr : &found->second;
}

void MountPointLedger::insert(MountPointRecord record) {
  const std::string name = record.name;
  records_.insert_or_assign(name, std::move(record));
}

void MountPointLedger::erase(const std::string& name) { records_.erase(name); }

} // namespace ZVDaemon
