/*
 * Checks how InProcessHost turns reply handlers into plain results for its caller. The scripted
 * file system and volume are the far side: the host calls them with a reply, and they answer at
 * once, from another thread, several times, by throwing, or not at all. The first outcome counts,
 * and later replies show up only in extraReplies and the log. Scripts are swapped on the shared
 * volume between calls, so one host serves a whole table of cases.
 */
#include "fskit/FSBlockDeviceResource.h"
#include "fskit/FSErrorCode.h"
#include "fskit/FSGenericURLResource.h"
#include "fskit/InProcessHost.h"

#include "log/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <future>
#include <string_view>
#include <thread>

namespace fskit {
namespace {

// A volume that offers only open and close; each call runs the test's script.
class ScriptedVolume final : public FSVolume, public FSVolumeOpenCloseOperations {
public:
  using Script = std::function<void(Reply<>)>;
  ScriptedVolume() : FSVolume(FSVolumeIdentifier({1}), FSFileName::withString("Scripted")) {}

  void openItem(FSItemRef, FSVolumeOpenModes, Reply<> reply) override { script(std::move(reply)); }
  void closeItem(FSItemRef, FSVolumeOpenModes, Reply<> reply) override { script(std::move(reply)); }

  // Must be set before an open or close reaches the volume, as calling an empty std::function
  // throws std::bad_function_call.
  Script script;
};

// Accepts URL resources, sets its container ready on each load.
class ScriptedFileSystem final : public FSUnaryFileSystem, public FSUnaryFileSystemOperations {
public:
  void probeResource(FSResourceRef resource, Reply<FSProbeResult> reply) override {
    // The concrete type decides: a resource of another class gets resourceUnrecognized, and the
    // return keeps it to one reply.
    if (!dynamic_cast<FSGenericURLResource*>(resource.get())) {
      reply({}, makeFSError(FSErrorCode::resourceUnrecognized));
      return;
    }
    reply(FSProbeResult::usable("Scripted", FSContainerIdentifier({9})), std::nullopt);
  }
  // Returns before the answer exists. The thread holds its own reference to the resource and owns
  // the reply, so both outlive this call.
  void loadResource(FSResourceRef resource, FSTaskOptions, Reply<FSVolumeRef> reply) override {
    // Replies from another thread, as a task would.
    std::thread([this, resource, reply = std::move(reply)] {
      if (!dynamic_cast<FSGenericURLResource*>(resource.get())) {
        reply(nullptr, fs_errorForPOSIXError(EINVAL));
        return;
      }
      // Set before the reply, because the reply ends the host's wait and the test looks at the
      // recorded statuses right after load.
      setContainerStatus(FSContainerStatus::ready());
      reply(std::make_shared<ScriptedVolume>(), std::nullopt);
    }).detach();
  }
  void unloadResource(FSResourceRef, FSTaskOptions, Reply<> reply) override { reply(std::nullopt); }
};

// Exists to fail the cast to FSGenericURLResource, in probing as well as in loading.
class OtherResource final : public FSResource {};

FSResourceRef urlResource() {
  return std::make_shared<FSGenericURLResource>(*URL::parse("zvfs://12345678-9ABC-DEF0-1234-56789ABCDEF0"));
}

TEST(InProcessHostTest, ProbesLoadsAndRecordsContainerStatus) {
  auto fileSystem = std::make_shared<ScriptedFileSystem>();
  InProcessHost host(fileSystem);

  auto probe = host.probe(urlResource());
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe.value().result(), FSMatchResult::usable);
  EXPECT_EQ(probe.value().name(), "Scripted");

  auto refused = host.probe(std::make_shared<OtherResource>());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->domain(), Error::fskitDomain);
  EXPECT_EQ(refused.error->code(), 4501);

  auto failed = host.load(std::make_shared<OtherResource>());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code(), EINVAL);
  // The refused load replied before reaching setContainerStatus, so the host has nothing recorded
  // yet.
  EXPECT_TRUE(host.containerStatuses().empty());

  auto loaded = host.load(urlResource());
  ASSERT_TRUE(loaded.ok());
  ASSERT_NE(loaded.value(), nullptr);
  EXPECT_EQ(host.containerStatuses(), std::vector{FSContainerStatus::ready()});
  EXPECT_EQ(fileSystem->containerStatus(), FSContainerStatus::ready());

  EXPECT_TRUE(host.unload(urlResource()).ok());
  EXPECT_EQ(host.extraReplies(), 0u);
}

TEST(InProcessHostTest, EachCallHasExactlyOneOutcome) {
  // Installed before the host is used, so that the message checked at the end is caught.
  oslog::ScopedLogCapture capture;
  InProcessHost host(std::make_shared<ScriptedFileSystem>());
  // Kept under its concrete type to change the script; `volume` refers to the same object as the
  // host sees it.
  auto shared = std::make_shared<ScriptedVolume>();
  FSVolumeRef volume = shared;
  // An empty outcome means success. `extra` counts the replies after the one that settled the
  // call.
  struct Case {
    const char* name;
    ScriptedVolume::Script script;
    std::optional<Error> outcome;
    std::size_t extra;
  };
  // The late reply waits until the call has its outcome, so it cannot win the race.
  auto outcomeSeen = std::make_shared<std::promise<void>>();
  // Shared, because std::function needs a copyable script, and a plain std::future cannot be
  // copied into one.
  std::shared_future<void> late = outcomeSeen->get_future().share();
  // An FSKit error thrown by the volume comes out unchanged, while any other exception becomes
  // EIO. Once a reply has settled the call, a later exception changes nothing and is not counted
  // as an extra reply.
  const std::vector<Case> cases = {
      {"replies once", [](Reply<> reply) { reply(std::nullopt); }, std::nullopt, 0},
      {"replies twice", [](Reply<> reply) { reply(std::nullopt), reply(fs_errorForPOSIXError(EIO)); },
       std::nullopt, 1},
      {"throws an FSKit error", [](Reply<>) { throw fs_errorForPOSIXError(EPERM); }, fs_errorForPOSIXError(EPERM),
       0},
      {"throws something else", [](Reply<>) { throw std::logic_error("broken"); }, fs_errorForPOSIXError(EIO), 0},
      {"replies, then throws", [](Reply<> reply) { reply(std::nullopt), throw std::logic_error("late"); },
       std::nullopt, 0},
      {"throws, then replies late",
       [late](Reply<> reply) {
         // Takes copies of the reply and the future, since the script is left by the throw below
         // while the thread still waits.
         std::thread([reply, late] {
           late.wait();
           reply(std::nullopt);
         }).detach();
         throw fs_errorForPOSIXError(ENXIO);
       },
       fs_errorForPOSIXError(ENXIO), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on for the host's lifetime, so each case is measured from its own start.
    auto before = host.extraReplies();
    shared->script = c.script;
    auto outcome = host.openItem(volume, nullptr, FSVolumeOpenMode::read);
    // Released only after openItem has returned with the thrown error; the waiting reply then
    // arrives second and counts as extra.
    if (std::string_view(c.name) == "throws, then replies late") outcomeSeen->set_value();
    EXPECT_EQ(outcome.error, c.outcome);
    // A late reply may still be on its way: wait for the count it must reach.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Cases that expect no extra reply skip the loop at once. The deadline turns a reply that
    // never comes into a failed check instead of a hang.
    while (host.extraReplies() < before + c.extra && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(host.extraReplies(), before + c.extra);
  }
  EXPECT_TRUE(capture.contains("host", oslog::Level::error, "Reply handler called more than once"));
}

TEST(InProcessHostTest, RefusesVolumesWithoutTheOperationsAndSilentOperations) {
  // The short limit is for the silent script below, which the host can give up on only by running
  // out of time.
  InProcessHost host(std::make_shared<ScriptedFileSystem>(), std::chrono::milliseconds(50));
  auto shared = std::make_shared<ScriptedVolume>();
  FSVolumeRef volume = shared;
  // The volume implements open and close but no access check, so the host refuses before any
  // script runs; none is set yet.
  EXPECT_THROW(host.checkAccess(volume, nullptr, FSAccess::readData), std::invalid_argument);
  // Drops the reply unused. That is reported as NoReply, an exception, and not as an error the
  // volume returned.
  shared->script = [](Reply<>) {};
  EXPECT_THROW(host.closeItem(volume, nullptr, 0), InProcessHost::NoReply);
  // The base class alone lacks FSUnaryFileSystemOperations, and the constructor already rejects
  // it.
  EXPECT_THROW(InProcessHost(std::make_shared<FSUnaryFileSystem>()), std::invalid_argument);
}

} // namespace
} // namespace fskit
