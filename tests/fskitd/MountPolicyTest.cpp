#include "MountDaemon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

namespace fskit {
namespace {

std::pair<int, std::string> ask(MountDaemon& daemon, const xpc::Object& request, const Caller& caller) {
  std::pair<int, std::string> answer{-1, ""};
  daemon.handle(request, caller, [&](int status, const std::string& reason, const std::string&) { answer = {status, reason}; });
  return answer;
}

// A mount request of an unknown type: whatever passes the options is refused for its type next.
xpc::Object mountWith(const char* option) {
  xpc::Object request = xpc::Object::dictionary();
  request.set("operation", xpc::Object::string("mount"));
  request.set("type", xpc::Object::string("none"));
  request.set("resource", xpc::Object::string("/dev/loop0"));
  request.set("mountPoint", xpc::Object::string("/nowhere"));
  xpc::Object options = xpc::Object::array();
  options.append(xpc::Object::string(option));
  request.set("options", options);
  return request;
}

TEST(MountPolicyTest, OnlyRootOrAnAdministratorsConsentOpensAVolumeToOthersAndAllowRootIsRefused) {
  const Caller user{4242, 4242, {}}, root{0, 0, {}};
  struct Case {
    const char* name;
    bool usersMayAllowOther;
    const Caller& caller;
    const char* option;
    int status;
    std::string reason;
  };
  const std::string passed = "Unknown file-system type \"none\"";
  const Case cases[] = {
      {"user, by default", false, user, "allow_other", EINVAL, "Mount option \"allow_other\" is not allowed"},
      {"user, consented", true, user, "allow_other", ENODEV, passed},
      {"root, by default", false, root, "allow_other", ENODEV, passed},
      {"allow_root, user", true, user, "allow_root", EINVAL, "\"allow_root\" is not supported"},
      {"allow_root, root", false, root, "allow_root", EINVAL, "\"allow_root\" is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MountDaemon::Configuration configuration;
    configuration.usersMayAllowOther = c.usersMayAllowOther;
    MountDaemon daemon(configuration);
    auto [status, reason] = ask(daemon, mountWith(c.option), c.caller);
    EXPECT_EQ(status, c.status);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

} // namespace
} // namespace fskit
