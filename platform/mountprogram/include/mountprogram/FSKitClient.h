#pragma once

#include "xpc/Connection.h"
#include "xpc/Environment.h"
#include "xpc/Object.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mountprogram {

// Requests to the FSKit daemon's Mach service "fskitd": plain dictionaries, one request per
// connection, answered with {"status": errno or 0, "reason": text}.
class FSKitClient {
public:
  static constexpr const char* kMachService = "fskitd";

  struct Outcome {
    std::int64_t status = 0;
    std::string reason;
    std::string cause = {}; // what a failure is about, when the status alone cannot say ("volume")
  };

  // A request on its way; its outcome arrives whenever the daemon answers.
  class PendingReply {
  public:
    PendingReply(xpc::Connection connection, std::future<Outcome> outcome)
        : connection_(std::move(connection)), outcome_(std::move(outcome)) {}
    ~PendingReply() { connection_.cancel(); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The outcome, or ETIMEDOUT once `timeout` passed (none: no bound but the
    // connection's end); the first call's answer stands.
    Outcome wait(std::optional<std::chrono::milliseconds> timeout);
    // The outcome if it has come already.
    std::optional<Outcome> poll();

  private:
    xpc::Connection connection_;
    std::future<Outcome> outcome_;
    std::optional<Outcome> known_;
  };

  explicit FSKitClient(xpc::Environment environment) : environment_(std::move(environment)) {}

  // Has the daemon mount `resource` with the module registered for `type`;
  // `options` are the kernel mount's (noexec, noatime, ...); `source` what the mount
  // table lists the mount as (empty: not asked).
  std::unique_ptr<PendingReply> mount(const std::string& type, const std::string& resource,
                                      const std::filesystem::path& mountPoint, bool readOnly,
                                      const std::vector<std::string>& options = {},
                                      const std::string& source = {}) const;
  std::unique_ptr<PendingReply> unmount(const std::filesystem::path& mountPoint, bool force) const;

private:
  std::unique_ptr<PendingReply> send(const xpc::Object& request) const;

  xpc::Environment environment_;
};

} // namespace mountprogram
