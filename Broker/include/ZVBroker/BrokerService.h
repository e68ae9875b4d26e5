#pragma once

#include "ZVBroker/Broker.h"

#include "Common/XPCProtocol/AdvertiseVolume.h"
#include "Common/XPCProtocol/DiscoverVolume.h"

#include "ZVXPC/UUID.h"
#include "ZVXPC/XPCMessageRouter.h"

#include "concurrency/Task.h"
#include "xpc/Object.h"

#include <chrono>
#include <cstdint>
#include <utility>

namespace ZVBroker {

// The broker's rendezvous of a volume ("volume/advertise", from the file-system module) and
// its mounter ("volume/discover", from the host's mount program), keyed by volume identifier
// and user: a volume is handed only to a mount program of the user it was mounted for (the
// user the kernel recorded for that program), so nobody can take another user's volume by
// its identifier, which anyone able to read the device can learn. Each side waits at most
// `waitLimit` on the continuous clock for the other.
class BrokerService {
public:
  static constexpr std::chrono::seconds kWaitLimit{10};

  explicit BrokerService(std::chrono::nanoseconds waitLimit = kWaitLimit) : waitLimit_(waitLimit) {}
  BrokerService(const BrokerService&) = delete;
  BrokerService& operator=(const BrokerService&) = delete;

  // Registers "volume/advertise", then "volume/discover". The service must outlive the router's
  // use of them.
  void registerHandlers(ZVXPC::XPCMessageRouter& router);

  concurrency::Task<void> advertise(ZVXPC::XPCProtocol::AdvertiseVolume::Message message);
  concurrency::Task<ZVXPC::XPCProtocol::DiscoverVolume::Reply> discover(
      ZVXPC::XPCProtocol::DiscoverVolume::Message message);

  using Key = std::pair<ZVXPC::UUID, std::uint32_t>;
  Broker<Key, xpc::Object>& broker() noexcept { return broker_; }

private:
  std::chrono::nanoseconds waitLimit_;
  Broker<Key, xpc::Object> broker_;
};

} // namespace ZVBroker
