#pragma once

#include "xpc/Connection.h"
#include "xpc/Environment.h"
#include "xpc/Object.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ZVXPC {

// One listener connection with the code-signing requirement every peer must satisfy
// before its messages are delivered. Destroying it cancels the connection.
class XPCListener {
public:
  struct InitializationOptions {
    std::uint64_t rawValue = 0;
    bool contains(InitializationOptions other) const noexcept { return (rawValue & other.rawValue) == other.rawValue; }
  };
  // Active at once, ignoring every event.
  static constexpr InitializationOptions none{0};
  // Inactive and without an event handler; its owner sets one and activates it.
  static constexpr InitializationOptions inactive{1};
  static constexpr InitializationOptions all{1};

  // A requirement the platform refuses is a broken invariant: logged, then a fatal stop.
  XPCListener(xpc::Connection connection, InitializationOptions options,
              const std::optional<std::string>& peerCodeSigningRequirements);
  static std::shared_ptr<XPCListener> anonymous(InitializationOptions options,
                                                const std::optional<std::string>& peerCodeSigningRequirements,
                                                const xpc::Environment& environment = xpc::Environment::current());
  static std::shared_ptr<XPCListener> machService(std::string_view name, InitializationOptions options,
                                                  const std::optional<std::string>& peerCodeSigningRequirements,
                                                  const xpc::Environment& environment = xpc::Environment::current());
  ~XPCListener();
  XPCListener(const XPCListener&) = delete;
  XPCListener& operator=(const XPCListener&) = delete;

  // A new endpoint object on every call.
  xpc::Object endpoint() const { return connection_.endpoint(); }
  void setEventHandler(std::function<void(const xpc::Object&)> handler);
  void activate();
  void cancel();
  const xpc::Connection& connection() const noexcept { return connection_; }

private:
  xpc::Connection connection_;
};

} // namespace ZVXPC
