#pragma once

#include "ZVDaemon/DeviceRecord.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace ZVDaemon {

// Who may release a device: the process that asked for it, or one that has it open (the
// module of its volume), of its user or root; once its volume has it, root alone. A loop
// number is reused as soon as it is free, so a late request of an earlier device's process
// finds another device under the name: neither asked for it nor has it open.
class ReleaseRule {
public:
  // Why a process of `user` may not release `record`; nothing when it may. `isRequester`
  // says whether it is the process that asked for the device; `holds` whether it has the
  // device open, asked only when that decides.
  static std::optional<std::string> refusal(const DeviceRecord& record, uid_t user, bool isRequester,
                                            const std::function<bool()>& holds);
};

} // namespace ZVDaemon
