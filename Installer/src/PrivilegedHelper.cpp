/*
 * Lists the shipped helpers, asks an installed one for its version over XPC, and blesses one with
 * an authorization shared by the whole process. The version query turns its failures into an empty
 * answer, while blessing lets them reach the caller.
 */
#include "ZVInstaller/PrivilegedHelper.h"

#include "Common/LaunchServiceParameters.h"
#include "Common/Logger.h"

#include "ZVXPC/ErrorDescription.h"
#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCProtocol.h"

#include "launchd/Authorization.h"

#include "concurrency/Clock.h"

#include <exception>
#include <stdexcept>

namespace ZVInstaller {

namespace {

// Made once per process; a failure is logged once and never retried.
const std::optional<launchd::Authorization>& authorization() {
  // Initialisation of a local static runs once even when threads race to the first call; an empty
  // result is kept as well.
  static const std::optional<launchd::Authorization> made = [] {
    int status = 0;
    auto created = launchd::Authorization::create(status);
    if (status != 0) ZVCommon::Logger::installer().error("Failed to create authorization: {}", status);
    return created;
  }();
  return made;
}

} // namespace

const std::vector<PrivilegedHelper>& PrivilegedHelper::all() {
  // The number is compared with what the installed service reports, so an unforced install skips a
  // helper while the two are equal.
  static const std::vector<PrivilegedHelper> helpers = {
      {"zvdaemon", 4, ZVCommon::LaunchServiceParameters::kDaemonMachService},
      {"zvbroker", 4, ZVCommon::LaunchServiceParameters::kBrokerMachService},
  };
  return helpers;
}

concurrency::Task<std::optional<std::int64_t>> PrivilegedHelper::installedVersion(xpc::Environment environment,
                                                                                 std::chrono::nanoseconds timeout) const {
  using Clock = concurrency::UptimeClock;
  // Thrown errors and unsuccessful answers both end up here, so a single place logs them and
  // returns nothing.
  std::exception_ptr failure;
  std::optional<std::int64_t> version;
  try {
    auto client = ZVXPC::XPCClient::machService(machService_, environment);
    auto deadline = Clock::now() + timeout;
    auto asking = client->send(ZVXPC::XPCProtocol::Version::path, deadline, std::optional<Clock::duration>(), Clock{});
    auto answer = co_await std::move(asking);
    if (answer.isSuccess()) version = answer.get();
    else failure = std::make_exception_ptr(std::runtime_error("XPCProtocol.Version.Error.bundleVersionLookupFailed"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ZVCommon::Logger::installer().error("Failed to retrieve installed version: {}", ZVXPC::describe(failure));
    co_return std::nullopt;
  }
  co_return version;
}

void PrivilegedHelper::bless(const launchd::Blesser& blesser) const {
  const auto& made = authorization();
  // Null stands for an authorization that could not be made; otherwise the pointer refers to the
  // static object, which outlives the call.
  blesser.bless(identifier_, made ? &*made : nullptr);
}

} // namespace ZVInstaller
