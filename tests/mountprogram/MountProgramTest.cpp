// The mount program's road against services of the test's own, served in this process:
// what it asks for, what the file system's end receives, and what a failure undoes.
#include "mountprogram/MountProgram.h"

#include "Common/FSModuleParameters.h"
#include "Common/LaunchServiceParameters.h"
#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/CreateMountPoint.h"
#include "Common/XPCProtocol/DeactivateDevice.h"
#include "Common/XPCProtocol/DiscoverVolume.h"
#include "Common/XPCProtocol/MountVolume.h"

#include "ZVXPC/XPCMessageRouter.h"
#include "ZVXPC/XPCServer.h"

#include "concurrency/Clock.h"
#include "log/CapturingLogSink.h"
#include "support/UniqueFd.h"
#include "xpc/Connection.h"
#include "xpc/PeerVerifier.h"
#include "xpc/Type.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <condition_variable>
#include <ostream>

namespace {

namespace Protocol = ZVXPC::XPCProtocol;
namespace fs = std::filesystem;
using mountprogram::MountCommand;
using mountprogram::MountProgram;

// Vouches for every peer as the host application.
class HostVerifier final : public xpc::PeerVerifier {
public:
  // Does not look at the process it is asked about: program and services share the test's process,
  // so a verdict by process could not tell them apart.
  xpc::PeerVerdict identify(const xpc::PeerProcess&) const override {
    return {"", xpc::CodeIdentity{"K9WQ2ZR7HD", "io.zelvoxa.variant.orvelfs.app", true}, ""};
  }
};

// What the fake services were asked, and what they answer.
struct Script {
  // An empty optional lets the call succeed; a set one is thrown by the handler after the call has
  // been recorded.
  std::optional<Protocol::CreateMountPoint::Error> createFails;
  std::optional<Protocol::ActivateDevice::Error> activateFails;
  // Delays the answer by 2 s, well past the 300 ms request timeout of the cases that use it.
  bool activateHangs = false;
  bool discoverFails = false;
  // The broker waits this long before it gives up, as for a volume that never comes.
  std::chrono::milliseconds discoverDelay{0};
  std::optional<Protocol::MountVolume::Error> volumeFails;
  // Used once the volume has its channel. If that never arrives, the answer is ETIMEDOUT instead.
  std::int64_t fskitStatus = 0;
  // A refusal that zvfskitd answers at once, before any module loads.
  std::optional<std::pair<std::int64_t, std::string>> fskitRefusal;

  // Guards what the handlers write while the program runs. The settings above are made before the
  // run starts and are read without it.
  std::mutex mutex;
  // Signalled when the volume takes its channel; the pending mount answer waits for it.
  std::condition_variable volumeMounted;
  // Threads that still owe an answer to a mount request. TearDown joins them.
  std::vector<std::thread> answering;
  // One list for the calls to the different services, which is what lets tests compare their
  // order.
  std::vector<std::string> calls;
  std::optional<Protocol::CreateMountPoint::Message> mountPointRequest;
  std::optional<xpc::Object> fskitMount;
  std::optional<xpc::Object> fskitUnmount;
  std::optional<Protocol::MountVolume::MountOptions> volumeOptions;
  // Owns the volume's end, so it stays open after the handler returns and a test can write into
  // it.
  support::UniqueFd volumeChannel;
  std::vector<std::string> deactivated;

  // Takes the mutex itself, which is not recursive, so handlers must call this before they lock.
  void record(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
};

// Serves the daemon, the broker, the volume and the FSKit daemon below a fresh directory and runs
// the mount program against them in the same process. A test changes script_ first, then calls
// run(), then looks at calls(), the stored requests and received().
class MountProgramRoad : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mountprogram-road-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "mach");
    fs::create_directories(root_ / "Volumes");
    fs::create_directories(root_ / "elsewhere");
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(root_ / "mach", fs::perms(0755));

    services_.machServiceDirectory = root_ / "mach";
    services_.machServiceOwner = ::geteuid();
    services_.peerVerifier = std::make_shared<HostVerifier>();
    environment_.machServiceDirectory = root_ / "mach";
    environment_.volumesDirectory = root_ / "Volumes";
    environment_.installation = root_ / "Orvelfs.app";
    environment_.serviceLog = root_ / "zvlaunchd.log";
    environment_.file = root_ / "Environment.json"; // as if these roots were read from it
    // An empty but readable log. The sentences that point to the log do so only when it can be
    // read, as the unreadable.log case shows.
    std::ofstream(environment_.serviceLog) << "";
    // Comes last because the servers are created from the directories and services_ prepared
    // above.
    serve();
  }
  void TearDown() override {
    // The threads hold connections of the FSKit daemon and answer through them, so they finish
    // before anything is cancelled. Their wait is limited to 3 s, so the join ends even when no
    // volume came.
    for (auto& thread : script_->answering) thread.join();
    fskitd_.cancel();
    for (auto& server : servers_) server->cancel();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void serve() {
    // The handlers capture this copy of the shared pointer, so the script stays alive for a
    // handler that runs longer than the test body.
    auto script = script_;
    auto volumeRouter = std::make_shared<ZVXPC::XPCMessageRouter>();
    volumeRouter->registerPath(Protocol::MountVolume::path,
                               [script](Protocol::MountVolume::Message message) -> concurrency::Task<void> {
                                 // Recorded before the failure is thrown, so refused calls appear
                                 // in the order as well.
                                 script->record("volume/mount");
                                 if (script->volumeFails) throw *script->volumeFails;
                                 std::lock_guard lock(script->mutex);
                                 script->volumeOptions = message.mountOptions;
                                 // Takes the descriptor out of the message, which would otherwise
                                 // close it when it goes away.
                                 script->volumeChannel.reset(message.socket.wrappedValue.release());
                                 script->volumeMounted.notify_all();
                                 co_return;
                               });
    // Has no service name; a client reaches it only through the endpoint in the broker's reply.
    auto volume = ZVXPC::XPCServer::anonymous(ZVCommon::FSModuleParameters::peerCodeSigningRequirements(),
                                              volumeRouter, services_);

    auto daemonRouter = std::make_shared<ZVXPC::XPCMessageRouter>();
    daemonRouter->registerPath(Protocol::CreateMountPoint::path,
                               [script](Protocol::CreateMountPoint::Message message) -> concurrency::Task<void> {
                                 script->record("mountpoint/create");
                                 if (script->createFails) throw *script->createFails;
                                 std::lock_guard lock(script->mutex);
                                 script->mountPointRequest = message;
                                 co_return;
                               });
    daemonRouter->registerPath(
        Protocol::ActivateDevice::path,
        [script](Protocol::ActivateDevice::Message) -> concurrency::Task<Protocol::ActivateDevice::Reply> {
          script->record("device/activate");
          if (script->activateFails) throw *script->activateFails;
          // The reply still comes after 2 s. The program has to give up by its own timeout, not
          // because the connection broke.
          if (script->activateHangs) co_await concurrency::sleepFor(std::chrono::seconds(2));
          // An invented device name. It has to come back as /dev/loop7 in the mount request and as
          // loop7 when the device is given back.
          co_return Protocol::ActivateDevice::Reply{"loop7"};
        });
    daemonRouter->registerPath(Protocol::DeactivateDevice::path,
                               [script](Protocol::DeactivateDevice::Message message) -> concurrency::Task<void> {
                                 script->record("device/deactivate");
                                 std::lock_guard lock(script->mutex);
                                 script->deactivated.push_back(message.bsdName);
                                 co_return;
                               });

    auto brokerRouter = std::make_shared<ZVXPC::XPCMessageRouter>();
    // Capturing volume keeps the anonymous server alive as long as this router may hand out its
    // endpoint.
    brokerRouter->registerPath(
        Protocol::DiscoverVolume::path,
        [script, volume](Protocol::DiscoverVolume::Message) -> concurrency::Task<Protocol::DiscoverVolume::Reply> {
          script->record("volume/discover");
          // The delay precedes the failure, so a case that sets both imitates a broker that waits
          // for a volume in vain.
          if (script->discoverDelay.count() > 0) co_await concurrency::sleepFor(script->discoverDelay);
          if (script->discoverFails) throw Protocol::DiscoverVolume::Error::discoveringVolumeFailed;
          co_return Protocol::DiscoverVolume::Reply{{volume->endpoint()}};
        });

    const auto& requirement = ZVCommon::LaunchServiceParameters::peerCodeSigningRequirements();
    // The volume's server is in the list too, so it is activated and cancelled along with the
    // named ones.
    servers_ = {volume,
                ZVXPC::XPCServer::machService(ZVCommon::LaunchServiceParameters::kDaemonMachService, requirement,
                                              daemonRouter, services_),
                ZVXPC::XPCServer::machService(ZVCommon::LaunchServiceParameters::kBrokerMachService, requirement,
                                              brokerRouter, services_)};
    for (auto& server : servers_) server->activate();

    // This service speaks plain dictionaries with an "operation" key, so it is a bare listener
    // without a message router.
    fskitd_ = xpc::Connection::machServiceListener(mountprogram::FSKitClient::kMachService, services_);
    fskitd_.setEventHandler([script](const xpc::Object& event) {
      auto peer = event.connectionValue();
      // Events that carry no connection, such as an error when the listener is cancelled, are of
      // no interest here.
      if (!peer) return;
      peer->setEventHandler([script](const xpc::Object& request) {
        // The end of a peer's connection arrives at this handler too, and it is not a dictionary.
        if (request.type() != xpc::Type::dictionary) return;
        auto operation = request.get("operation");
        std::string name = operation ? std::string(operation->stringValue()) : "";
        script->record("fskitd " + name);
        {
          // Any operation other than "mount" lands in fskitUnmount, so a test that expects that
          // field to be empty rules out other requests as well.
          std::lock_guard lock(script->mutex);
          (name == "mount" ? script->fskitMount : script->fskitUnmount) = request;
        }
        // Made from the request, which ties the answer to the message the program is waiting on.
        auto reply = xpc::Object::createReply(request);
        if (name != "mount") {
          reply->set("status", xpc::Object::int64(0));
          reply->set("reason", xpc::Object::string(""));
          request.remoteConnection()->sendMessage(*reply);
          return;
        }
        // Answered right here without waiting for the volume, so the refusal can overtake a broker
        // that is still waiting.
        if (script->fskitRefusal) {
          reply->set("status", xpc::Object::int64(script->fskitRefusal->first));
          reply->set("reason", xpc::Object::string(script->fskitRefusal->second));
          request.remoteConnection()->sendMessage(*reply);
          return;
        }
        // Like the module, the mount ends only once the volume has its channel, or fails.
        std::lock_guard lock(script->mutex);
        // The wait needs a thread of its own, since the handler returns and the program discovers
        // and mounts the volume meanwhile. The new thread first blocks on the mutex held here, and
        // its wait below releases it, so the volume's handler can store the channel.
        script->answering.emplace_back([script, request, reply = *reply]() mutable {
          std::unique_lock lock(script->mutex);
          // The condition is checked before waiting, so a channel that arrived earlier is not
          // missed. The 3 s limit turns a volume that never comes into ETIMEDOUT.
          bool loaded = script->volumeMounted.wait_for(lock, std::chrono::seconds(3),
                                                       [&] { return static_cast<bool>(script->volumeChannel); });
          std::int64_t status = loaded ? script->fskitStatus : ETIMEDOUT;
          reply.set("status", xpc::Object::int64(status));
          reply.set("reason", xpc::Object::string(status ? "module failed" : ""));
          request.remoteConnection()->sendMessage(reply);
        });
      });
      // Follows the installation of the handler, so no request can arrive without one.
      peer->activate();
    });
    fskitd_.activate();
  }

  // Runs the program with the library's end of a fresh socket pair; keeps the test's end.
  // With `statusAfter`, also how long the library waited for the first word it could read.
  int run(std::vector<std::string> arguments, bool libraryGone = false,
          std::chrono::milliseconds requestTimeout = std::chrono::seconds(10),
          std::chrono::steady_clock::duration* statusAfter = nullptr) {
    // A stream socket like the one the library shares with the mount program: the channel and the
    // status word travel over it.
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    library_.reset(pair[0]);
    // Closes the library's end before the program starts, as if the file system's process had
    // died.
    if (libraryGone) library_.reset();
    // Owned here and closed on return; the program is merely lent the descriptor number.
    support::UniqueFd program(pair[1]);
    MountProgram::Timeouts timeouts;
    // Only the limit for a single request varies between tests; the one for the mount stays at 10
    // s.
    timeouts.request = requestTimeout;
    timeouts.mount = std::chrono::seconds(10);
    MountProgram mountProgram(environment_, services_, timeouts);
    const auto command = MountCommand::parse(arguments);
    // 501 and 20 are the user and group on whose behalf the program mounts. They should turn up in
    // the request for a mount point.
    if (!statusAfter) return mountProgram.run(command, program.get(), 501, 20);

    // The program goes on undoing after it told the library.
    int status = -1;
    const auto started = std::chrono::steady_clock::now();
    // The thread writes status, and it is read only after the join, so it needs no lock.
    std::thread mounting([&] { status = mountProgram.run(command, program.get(), 501, 20); });
    pollfd readable{library_.get(), POLLIN, 0};
    // Waits for the first byte, or for the end of the stream. 15 s is longer than either timeout,
    // so a program that reports its own timeout is still seen.
    EXPECT_EQ(::poll(&readable, 1, 15000), 1);
    *statusAfter = std::chrono::steady_clock::now() - started;
    mounting.join();
    return status;
  }

  // What the library reads: the channel (or nothing), then the status word.
  struct Handover {
    support::UniqueFd channel;
    std::optional<std::int32_t> status;
  };
  // Called after run() has returned, when everything the program sent is already in the socket.
  // That is why the reads do not wait: what is missing shows as an empty field, not as a hang.
  Handover received() {
    Handover handover;
    char byte = 0;
    // Exactly one byte, since the descriptor travels with one byte of data. Reading more could
    // swallow the start of the status word behind it.
    iovec data{&byte, 1};
    // Needs the alignment of cmsghdr, because the header is accessed in place, and has room for
    // one descriptor.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t count = ::recvmsg(library_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // Covers both a closed socket and one with nothing to read.
    if (count <= 0) return handover;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS) {
      // No channel: the status word came alone, its first byte already read.
      char rest[3];
      if (::recv(library_.get(), rest, sizeof rest, MSG_DONTWAIT) == 3) {
        // Puts the word together again in the byte order of the host. On a little-endian machine
        // ENOENT, 2, arrives as 2, 0, 0, 0: the 2 is in byte and the zeros are in rest.
        char word[4] = {byte, rest[0], rest[1], rest[2]};
        std::int32_t status;
        std::memcpy(&status, word, sizeof status);
        handover.status = status;
      }
      return handover;
    }
    int fd;
    // Copied, since the data behind the header is not guaranteed to be aligned for an int.
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    handover.channel.reset(fd);
    std::int32_t status;
    // A short or missing word leaves the status empty, which compares unequal to every expected
    // number, 0 included.
    if (::recv(library_.get(), &status, sizeof status, MSG_DONTWAIT) == sizeof status) handover.status = status;
    return handover;
  }

  // Returns a copy made under the lock. A test must therefore call it before taking the mutex
  // itself.
  std::vector<std::string> calls() {
    std::lock_guard lock(script_->mutex);
    return script_->calls;
  }

  fs::path root_;
  xpc::Environment services_;
  mountprogram::MountEnvironment environment_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::vector<std::shared_ptr<ZVXPC::XPCServer>> servers_;
  // Starts without a connection; serve() assigns the listener.
  xpc::Connection fskitd_{nullptr};
  support::UniqueFd library_;
};

TEST_F(MountProgramRoad, MountsUnderTheVolumesDirectoryAndHandsTheChannelOver) {
  const fs::path mountPoint = root_ / "Volumes" / "Data";
  ASSERT_EQ(run({"mount", "-o", "ro,volname=Data,nosuid", "-q", mountPoint.string()}), 0);

  // The FSKit mount is requested before the volume is looked up, yet answered only after the
  // volume has its channel. A program that waited for that answer first would be stuck until the 3
  // s limit and get ETIMEDOUT.
  EXPECT_EQ(calls(), (std::vector<std::string>{"mountpoint/create", "device/activate", "fskitd mount",
                                               "volume/discover", "volume/mount"}));
  std::lock_guard lock(script_->mutex);
  ASSERT_TRUE(script_->mountPointRequest);
  EXPECT_EQ(script_->mountPointRequest->mountPoint.path(), mountPoint.string());
  EXPECT_EQ(script_->mountPointRequest->userIdentifier, 501u);
  EXPECT_EQ(script_->mountPointRequest->groupIdentifier, 20u);

  ASSERT_TRUE(script_->fskitMount);
  const xpc::Object& mount = *script_->fskitMount;
  EXPECT_EQ(mount.get("type")->stringValue(), "orvelfs");
  // The device reply names just "loop7"; the program has to add the /dev/ prefix.
  EXPECT_EQ(mount.get("resource")->stringValue(), "/dev/loop7");
  EXPECT_EQ(mount.get("mountPoint")->stringValue(), mountPoint.string());
  EXPECT_TRUE(mount.get("readOnly")->boolValue());

  ASSERT_TRUE(script_->volumeOptions);
  EXPECT_EQ(script_->volumeOptions->volumeName, "Data");
  // The ro option therefore arrives twice: as readOnly in the FSKit request and as MS_RDONLY here.
  EXPECT_EQ(script_->volumeOptions->flags.rawValue, MS_RDONLY | MS_NOSUID);

  // The library's channel and the volume's are the two ends of one socket.
  Handover handover = received();
  ASSERT_TRUE(handover.channel);
  EXPECT_EQ(handover.status, 0);
  ASSERT_TRUE(script_->volumeChannel);
  // Bytes written at the volume's end must come out at the library's end, which shows that the two
  // descriptors belong together and are still open after the program has finished.
  ASSERT_EQ(::write(script_->volumeChannel.get(), "ping", 4), 4);
  char echo[4] = {};
  ASSERT_EQ(::read(handover.channel.get(), echo, sizeof echo), 4);
  EXPECT_EQ(std::string(echo, 4), "ping");
  // After a success nothing is undone: the device stays active and no unmount is requested.
  EXPECT_TRUE(script_->deactivated.empty());
  EXPECT_FALSE(script_->fskitUnmount);
}

TEST_F(MountProgramRoad, AnExistingDirectoryElsewhereNeedsNoMountPointAndIsMadeAbsolute) {
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is restored right after the run,
  // before an assertion can leave the test.
  fs::current_path(root_);
  int status = run({"mount", "elsewhere/"});
  fs::current_path(cwd);
  ASSERT_EQ(status, 0);
  // The directory exists outside the volumes directory, so the first request already concerns the
  // device and no mount point is created.
  EXPECT_EQ(calls().front(), "device/activate");
  std::lock_guard lock(script_->mutex);
  // The relative "elsewhere/" arrives as an absolute path without its trailing slash.
  EXPECT_EQ(script_->fskitMount->get("mountPoint")->stringValue(), (root_ / "elsewhere").string());
  EXPECT_FALSE(script_->fskitMount->get("readOnly")->boolValue());
}

struct FailureCase {
  const char* name;
  const char* mountPoint; // below the test's root
  bool activateFails;
  bool discoverFails;
  std::int64_t fskitStatus;
  // Expected twice: as the return value of run() and as the word on the socket.
  int status;             // what the library is told
  // The channel may go out before the failure is known, so a non-zero status can still follow a
  // channel.
  bool channelSent;
  // The complete sequence, so an additional or missing request fails the case too.
  std::vector<std::string> calls;
  bool deactivated;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MountProgramFailure : public MountProgramRoad, public testing::WithParamInterface<FailureCase> {};

TEST_P(MountProgramFailure, ReachesTheLibraryAndUndoesWhatWasDone) {
  const FailureCase& c = GetParam();
  if (c.activateFails) script_->activateFails = Protocol::ActivateDevice::Error::initializingDeviceFailed;
  script_->discoverFails = c.discoverFails;
  script_->fskitStatus = c.fskitStatus;

  EXPECT_EQ(run({"mount", (root_ / c.mountPoint).string()}), c.status);
  Handover handover = received();
  EXPECT_EQ(static_cast<bool>(handover.channel), c.channelSent);
  EXPECT_EQ(handover.status, c.status);
  EXPECT_EQ(calls(), c.calls);
  std::lock_guard lock(script_->mutex);
  EXPECT_EQ(script_->deactivated, c.deactivated ? std::vector<std::string>{"loop7"} : std::vector<std::string>{});
  EXPECT_FALSE(script_->fskitUnmount) << "nothing was mounted";
}

// A missing directory fails before any service is asked. When the device is refused there is
// nothing to give back. In moduleFailed the library already has its channel when the module
// answers EBUSY, so it gets the channel and then EBUSY; the device is given back, but no unmount
// follows because the mount never took hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, MountProgramFailure,
    testing::Values(
        FailureCase{"missingMountPoint", "nowhere", false, false, 0, ENOENT, false, {}, false},
        FailureCase{"deviceRefused", "Volumes/A", true, false, 0, EIO, false,
                    {"mountpoint/create", "device/activate"}, false},
        FailureCase{"volumeNotFound", "Volumes/A", false, true, 0, EIO, false,
                    {"mountpoint/create", "device/activate", "fskitd mount", "volume/discover", "device/deactivate"},
                    true},
        FailureCase{"moduleFailed", "elsewhere", false, false, EBUSY, EBUSY, true,
                    {"device/activate", "fskitd mount", "volume/discover", "volume/mount", "device/deactivate"},
                    true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(MountProgramRoad, WithoutTheFSKitDaemonTheDeviceIsGivenBack) {
  // The daemon and broker still run, so the device is already active when the connection to this
  // service is refused.
  fskitd_.cancel();
  EXPECT_EQ(run({"mount", (root_ / "elsewhere").string()}), ECONNREFUSED);
  EXPECT_EQ(received().status, ECONNREFUSED);
  std::lock_guard lock(script_->mutex);
  EXPECT_EQ(script_->deactivated, std::vector<std::string>{"loop7"});
}

} // namespace

namespace {

// The volume was mounted, but the file system that would serve it is gone: unmounting it
// deactivates the volume, and with it the device.
TEST_F(MountProgramRoad, AMountNobodyServesIsUnmountedAgain) {
  // The true closes the library's end, so the failure shows only at the handover, after the volume
  // is mounted. Returning EPIPE also means that the write did not end the process with SIGPIPE.
  EXPECT_EQ(run({"mount", (root_ / "elsewhere").string()}, true), EPIPE);
  EXPECT_EQ(calls(), (std::vector<std::string>{"device/activate", "fskitd mount", "volume/discover", "volume/mount",
                                               "fskitd unmount"}));
  std::lock_guard lock(script_->mutex);
  EXPECT_EQ(script_->fskitUnmount->get("mountPoint")->stringValue(), (root_ / "elsewhere").string());
  EXPECT_TRUE(script_->fskitUnmount->get("force")->boolValue());
  EXPECT_TRUE(script_->deactivated.empty());
}

} // namespace

namespace {

// Each refusal of a service reaches the person who mounts as one sentence that names the
// path or device and what to do, as soon as the refusing service answered.
// What a case may change before the program runs.
struct World {
  // References to the fixture's own members: run() builds the program from them after the case has
  // changed them.
  Script& script;
  fs::path root;
  xpc::Environment& services;
  xpc::Connection& fskitd;
  mountprogram::MountEnvironment& environment;
};

// One way for a mount to be refused and the exact sentence the user must read. The sentence is
// compared in full, apart from the "Failed to mount" opening that the test adds.
struct RefusalCase {
  const char* name;
  const char* mountPoint; // below the test's root
  std::function<void(World&)> arrange;
  const char* sentence;   // {root} is the test's root, {volume} the volume's identifier
  // Shortened only by cases with a silent service; in the others a timeout must not be what ends
  // the wait.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// The volume's identifier is new each time: every UUID reads "{volume}".
std::string withoutIdentifiers(std::string text) {
  // Recognizes the textual form of a UUID: 36 characters with dashes at offsets 8, 13, 18 and 23
  // and hex digits elsewhere.
  auto isUUID = [&](std::size_t at) {
    // Checked first, so the loop never reads past the end of the text.
    if (at + 36 > text.size()) return false;
    for (std::size_t i = 0; i < 36; ++i) {
      const char c = text[at + i];
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // The cast matters because isxdigit is undefined for the negative values a plain char can
      // hold.
      if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  // Each replacement shortens the text by 28 characters, so the size is read anew on every pass.
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (isUUID(at)) text.replace(at, 36, "{volume}");
  }
  return text;
}

class MountProgramRefusal : public MountProgramRoad, public testing::WithParamInterface<RefusalCase> {};

TEST_P(MountProgramRefusal, ReachesTheUserAsASentenceAtOnce) {
  const RefusalCase& c = GetParam();
  World world{*script_, root_, services_, fskitd_, environment_};
  c.arrange(world);
  // Starts after the case is arranged, so the capture holds what is logged from the run onwards.
  oslog::ScopedLogCapture capture;
  std::chrono::steady_clock::duration told{};
  // The last argument makes run() measure the time until the library hears anything, which leaves
  // out the undoing that follows.
  EXPECT_NE(run({"mount", (root_ / c.mountPoint).string()}, false, c.requestTimeout, &told), 0);
  // Well before the broker's 3 s delay and any request timeout, with room for a loaded sanitizer run.
  EXPECT_LT(told, std::chrono::milliseconds(2500));

  std::vector<std::string> failures;
  for (const auto& record : capture.records()) {
    // Other parts of the process log into the same capture, so category and level pick out the
    // program's own errors.
    if (record.category == "mountprogram" && record.level == oslog::Level::error) failures.push_back(record.message);
  }
  ASSERT_FALSE(failures.empty());
  // The first error is the one that counts: it must name the real cause, not a consequence or a
  // problem met while undoing.
  const std::string line = withoutIdentifiers(failures.front());
  const std::string mountPoint = (root_ / c.mountPoint).string();
  std::string expected = "Failed to mount " + mountPoint + ": " + c.sentence;
  // The directory's name is new in each run, so it is filled in here. Each of the placeholders is
  // six characters long and may occur several times in a sentence.
  for (std::size_t at; (at = expected.find("{root}")) != std::string::npos;) expected.replace(at, 6, root_.string());
  EXPECT_EQ(line, expected);
}



// Several cases share one error code and differ only in what is on disk or in the environment, so
// the sentence has to come from both. In the two cases where the broker waits, it would fail after
// 3 s, but the answer is due within 2.5 s, so only the FSKit daemon's refusal can supply it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MountProgramRefusal,
    testing::Values(
        RefusalCase{"notAPlainName", "Volumes/A",
                    [](World& w) {
                      w.script.createFails = Protocol::CreateMountPoint::Error::unsupportedMountPoint;
                    },
                    "zvdaemon cannot make {root}/Volumes/A a mount point: it takes a plain name directly inside "
                    "{root}/Volumes"},
        RefusalCase{"mountPointOfAnotherUser", "Volumes/B",
                    [](World& w) {
                      fs::create_directory(w.root / "Volumes" / "B");
                      // Any owner other than 501, the user run() mounts for, would do. A failed
                      // assertion leaves this lambda only, and the test itself continues.
                      ASSERT_EQ(::chown((w.root / "Volumes" / "B").c_str(), 4242, 4242), 0) << "needs root";
                      // The same error also serves the cases with a plain file and with the user's
                      // own directory. The service does not say which applies, so the program has
                      // to look at the path itself.
                      w.script.createFails = Protocol::CreateMountPoint::Error::creatingMountPointFailed;
                    },
                    "{root}/Volumes/B already exists and belongs to user 4242: choose another mount point"},
        RefusalCase{"mountPointIsAFile", "Volumes/C",
                    [](World& w) {
                      std::ofstream(w.root / "Volumes" / "C") << "x";
                      w.script.createFails = Protocol::CreateMountPoint::Error::creatingMountPointFailed;
                    },
                    "{root}/Volumes/C exists and is not a directory: remove it or choose another mount point"},
        RefusalCase{"noLoopDevice", "elsewhere",
                    [](World& w) {
                      w.script.activateFails = Protocol::ActivateDevice::Error::attachingDiskImageFailed;
                    },
                    "zvdaemon could not attach a disk image for volume {volume}: too many volumes, or no loop "
                    "device is free (losetup -f); see {root}/zvlaunchd.log"},
        RefusalCase{"alreadyMountedWhileTheBrokerWaits", "elsewhere",
                    [](World& w) {
                      // The daemon's reason is repeated word for word in the sentence, and the
                      // program adds advice that fits the status.
                      w.script.fskitRefusal = {EBUSY, "Mount point " + (w.root / "elsewhere").string() + " is already mounted"};
                      // The refusal has to be reported while the broker is still waiting, before
                      // its own failure can take over as the cause.
                      w.script.discoverDelay = std::chrono::seconds(3);
                      w.script.discoverFails = true;
                    },
                    "zvfskitd refused to mount on {root}/elsewhere: Mount point {root}/elsewhere is already mounted; "
                    "unmount it first or choose another mount point"},
        RefusalCase{"notOwnedWhileTheBrokerWaits", "elsewhere",
                    [](World& w) {
                      w.script.fskitRefusal = {EPERM, "Mount point " + (w.root / "elsewhere").string() +
                                                   " is not owned by user 501"};
                      w.script.discoverDelay = std::chrono::seconds(3);
                      w.script.discoverFails = true;
                    },
                    "zvfskitd refused to mount on {root}/elsewhere: Mount point {root}/elsewhere is not owned by "
                    "user 501; mount on a directory of your own, or on a new name inside {root}/Volumes"},
        RefusalCase{"volumeNeverAnnounced", "elsewhere",
                    [](World& w) { w.script.discoverFails = true; },
                    "the file-system module did not announce volume {volume} on /dev/loop7 in time; "
                    "see {root}/zvlaunchd.log"},
        RefusalCase{"channelRefused", "elsewhere",
                    [](World& w) {
                      // The error comes from the volume itself, the last service on the way, so
                      // the device and the FSKit request are already in play.
                      w.script.volumeFails = Protocol::MountVolume::Error::unsupportedChannel;
                    },
                    "volume {volume} refused the channel to the file system; see {root}/zvlaunchd.log"},
        RefusalCase{"servicesNotRunning", "elsewhere",
                    [](World& w) { w.services.machServiceDirectory = w.root / "Volumes"; }, // nothing listens there
                    "zvdaemon cannot be reached: the services are not running (run orvelfs-setup); the mount "
                    "program of {root}/Orvelfs.app looks for them in {root}/Volumes"},
        // Without an Environment.json the program looked in the default place, which a
        // private installation's owner must be told: starting its services again won't help.
        RefusalCase{"servicesSoughtInTheDefaultPlace", "elsewhere",
                    [](World& w) {
                      w.services.machServiceDirectory = w.root / "Volumes";
                      w.environment.machServiceDirectory = w.root / "Volumes";
                      // An empty path stands for "no Environment.json was read". In the case above
                      // the path is set, and the remark about the default place is missing there.
                      w.environment.file.clear();
                    },
                    "zvdaemon cannot be reached: the services are not running (run orvelfs-setup); the mount "
                    "program of {root}/Orvelfs.app looks for them in {root}/Volumes (the default: no "
                    "Environment.json in its bundle names others)"},
        RefusalCase{"fskitdNotRunning", "elsewhere", [](World& w) { w.fskitd.cancel(); },
                    "zvfskitd cannot be reached: the services are not running (run orvelfs-setup); the mount "
                    "program of {root}/Orvelfs.app looks for them in {root}/mach"},
        RefusalCase{"daemonSilent", "elsewhere", [](World& w) { w.script.activateHangs = true; },
                    "zvdaemon did not answer within 300 ms; see {root}/zvlaunchd.log",
                    std::chrono::milliseconds(300)},
        // A user cannot read the services' log: the sentence is all they get.
        RefusalCase{"daemonSilentToWhoCannotReadTheLog", "elsewhere",
                    [](World& w) {
                      w.script.activateHangs = true;
                      // This file is never created, so it cannot be read even when the tests run
                      // as root. The expected sentence therefore ends without pointing to a log.
                      w.environment.serviceLog = w.root / "unreadable.log";
                    },
                    "zvdaemon did not answer within 300 ms", std::chrono::milliseconds(300)},
        RefusalCase{"mountPointOfTheUserExists", "Volumes/D",
                    [](World& w) {
                      fs::create_directory(w.root / "Volumes" / "D");
                      // 501 and 20 are the identity run() mounts for, so this directory is the
                      // user's own and the advice differs from the one for user 4242.
                      ASSERT_EQ(::chown((w.root / "Volumes" / "D").c_str(), 501, 20), 0) << "needs root";
                      w.script.createFails = Protocol::CreateMountPoint::Error::creatingMountPointFailed;
                    },
                    "{root}/Volumes/D already exists, and a mount point inside {root}/Volumes must be a new name: "
                    "remove it or choose another name"},
        RefusalCase{"insideAnotherVolume", "elsewhere",
                    [](World& w) {
                      // The broker is left to answer normally here, so the volume may even be
                      // found. The refusal must still be the first error reported.
                      w.script.fskitRefusal = {EXDEV, "Mount point " + (w.root / "elsewhere").string() +
                                                   " is inside another volume"};
                    },
                    "zvfskitd refused to mount on {root}/elsewhere: Mount point {root}/elsewhere is inside another "
                    "volume; choose a mount point outside it"},
        RefusalCase{"missingDirectory", "nowhere", [](World&) {},
                    "mount point {root}/nowhere does not exist: create the directory first, or choose a new name "
                    "inside {root}/Volumes"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

} // namespace
