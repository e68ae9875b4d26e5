#pragma once

#include "ZVDaemon/MountPointRecord.h"

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

namespace ZVDaemon {

// The daemon's account of the names it made in the volumes directory, and what becomes of
// each. Bookkeeping alone, without effects; the daemon serialises the calls.
class MountPointLedger {
public:
  // What a pass does with a record.
  enum class Step {
    keep,   // its requester still runs, or it is closed under its volume already
    close,  // a volume is mounted on it: root's, mode 0, under the volume
    remove, // nothing is mounted on it: it goes, with whatever was put into it
    forget, // the name no longer holds the directory made
  };

  // Whether `user` may have one more name made; root always may.
  bool mayAdd(uid_t user, std::size_t perUser) const;
  // Whether a new attempt of `user` takes over the record of its name: one made for the
  // same user, with nothing mounted on it.
  static bool mayTakeOver(const MountPointRecord& record, uid_t user, bool mounted);
  // What a pass does with `record`: `ours` says whether its name still holds the directory
  // made, `mounted` whether a volume is mounted there.
  static Step next(const MountPointRecord& record, bool ours, bool mounted);

  // Names made for `user` that are not gone yet.
  std::size_t heldBy(uid_t user) const;

  MountPointRecord* find(const std::string& name);
  void insert(MountPointRecord record);
  void erase(const std::string& name);
  std::map<std::string, MountPointRecord>& records() { return records_; }
  const std::map<std::string, MountPointRecord>& records() const { return records_; }

private:
  std::map<std::string, MountPointRecord> records_;
};

} // namespace ZVDaemon
