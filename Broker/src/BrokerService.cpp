/*
 * Two XPC handlers meet through one shared broker: the advertising side offers an endpoint, the
 * discovering side receives it in its reply. Both build the same kind of key, volume identifier
 * plus user id, and suspend until the counterpart comes or the deadline passes. The user id comes
 * from the message when advertising but from the connection's peer when discovering. Whatever ends
 * a wait early is logged in detail here, while the caller sees a single protocol error.
 */
#include "ZVBroker/BrokerService.h"

#include "Common/Logger.h"

#include "ZVXPC/ErrorDescription.h"
#include "ZVXPC/XPCPeer.h"

#include "concurrency/Clock.h"

#include <exception>
#include <string>

namespace ZVBroker {

namespace Protocol = ZVXPC::XPCProtocol;
using concurrency::ContinuousClock;

void BrokerService::registerHandlers(ZVXPC::XPCMessageRouter& router) {
  router.registerPath(Protocol::AdvertiseVolume::path,
                      [this](Protocol::AdvertiseVolume::Message message) { return advertise(std::move(message)); });
  router.registerPath(Protocol::DiscoverVolume::path,
                      [this](Protocol::DiscoverVolume::Message message) { return discover(std::move(message)); });
}

concurrency::Task<void> BrokerService::advertise(Protocol::AdvertiseVolume::Message message) {
  const auto& log = ZVCommon::Logger::broker();
  const std::string identifier = message.identifier.uuidString();
  log.info("Advertise volume {}", identifier);
  // A discoverer connects through what it is handed, so only an endpoint may be offered.
  if (message.endpoint.wrappedValue.type() != xpc::Type::endpoint) {
    log.error("Failed to advertise volume {}: {}", identifier, "the advertised object is not an endpoint");
    throw Protocol::AdvertiseVolume::Error::advertisingVolumeFailed;
  }
  // Only the module, as root, may say whose volume it serves.
  const std::shared_ptr<const ZVXPC::XPCPeer> peer = ZVXPC::XPCPeer::current();
  // A message without a requester skips the root check. With one, uid 0 may name user 501, but a
  // peer of uid 501 is refused even when it names itself.
  if (!peer || (message.requester && peer->uid != 0)) {
    log.error("Failed to advertise volume {}: {}", identifier, "only root's module names the volume's user");
    throw Protocol::AdvertiseVolume::Error::advertisingVolumeFailed;
  }
  // No requester means user 0, so only a discoverer running as uid 0 finds that volume.
  const Key key{message.identifier, message.requester.value_or(0)};
  // The deadline is a fixed point in time, so time spent queued on the broker's executor counts
  // against the limit.
  auto deadline = ContinuousClock::now() + waitLimit_;
  std::exception_ptr failure;
  try {
    auto advertising = broker_.advertise(key, message.endpoint.wrappedValue,
                                         std::optional<ContinuousClock::time_point>(deadline), ContinuousClock{});
    co_await std::move(advertising);
  } catch (...) {
    failure = std::current_exception();
  }
  // Timeout, replacement by a newer advertiser and cancellation all end here; only the log tells
  // them apart.
  if (failure) {
    log.error("Failed to advertise volume {}: {}", identifier, ZVXPC::describe(failure));
    throw Protocol::AdvertiseVolume::Error::advertisingVolumeFailed;
  }
}

concurrency::Task<Protocol::DiscoverVolume::Reply> BrokerService::discover(Protocol::DiscoverVolume::Message message) {
  const auto& log = ZVCommon::Logger::broker();
  const std::string identifier = message.identifier.uuidString();
  log.info("Discover volume {}", identifier);
  const std::shared_ptr<const ZVXPC::XPCPeer> peer = ZVXPC::XPCPeer::current();
  if (!peer) {
    log.error("Failed to discover volume {}: {}", identifier, "the discoverer is unknown");
    throw Protocol::DiscoverVolume::Error::discoveringVolumeFailed;
  }
  // The uid is the peer's own, never a field of the message, so a discoverer cannot ask under
  // another user.
  const Key key{message.identifier, peer->uid};
  auto deadline = ContinuousClock::now() + waitLimit_;
  std::exception_ptr failure;
  std::optional<xpc::Object> endpoint;
  try {
    auto discovering = broker_.discover(key, std::optional<ContinuousClock::time_point>(deadline),
                                        ContinuousClock{});
    endpoint.emplace(co_await std::move(discovering));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log.error("Failed to discover volume {}: {}", identifier, ZVXPC::describe(failure));
    throw Protocol::DiscoverVolume::Error::discoveringVolumeFailed;
  }
  // Without a recorded failure the emplace above has completed, so the optional holds the
  // endpoint.
  co_return Protocol::DiscoverVolume::Reply{ZVXPC::XPCObjectWrapper{std::move(*endpoint)}};
}

} // namespace ZVBroker
