/*
 * Decides whether a user may release a device, returning the reason against it or nothing; user 0
 * skips the ownership checks but must still be the requester or a holder.
 */
#include "ZVDaemon/ReleaseRule.h"

namespace ZVDaemon {

std::optional<std::string> ReleaseRule::refusal(const DeviceRecord& record, uid_t user, bool isRequester,
                                                const std::function<bool()>& holds) {
  if (user != 0 && user != record.owner) return record.name + " belongs to another user";
  if (user != 0 && record.handed) return record.name + " belongs to its mounted volume";
  if (!isRequester && !holds()) return record.name + " was not made for this process and it does not use it";
  return std::nullopt;
}

} // namespace ZVDaemon
