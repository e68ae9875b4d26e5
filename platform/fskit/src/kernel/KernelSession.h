#pragma once

#include "DeviceChannel.h"
#include "ErrorNumber.h"
#include "KernelRecords.h"
#include "KernelRing.h"
#include "KernelRequest.h"
#include "CapabilityAbsence.h"
#include "EntryNames.h"
#include "NodeTable.h"
#include "OpenHandle.h"

#include "fskit/Error.h"
#include "fskit/FSVolume.h"
#include "fskit/FSVolumeAccessCheckOperations.h"
#include "fskit/FSVolumeItemSyncOperations.h"
#include "fskit/FSVolumeOpenCloseOperations.h"
#include "fskit/FSVolumeOperations.h"
#include "fskit/FSVolumeReadWriteOperations.h"
#include "fskit/FSVolumeXattrOperations.h"
#include "fskit/Reply.h"
#include "fskit/kernel/KernelHostOptions.h"
#include "fskit/kernel/MountTable.h"

#include "support/UniqueFd.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace fskit::kernel {

// The serving side of one mount: the reader threads, the dispatch of each
// request onto the volume and the answers. Every answer is written from the
// thread the volume replies on; no reader waits for the volume. The session
// lives as long as a reply handler the volume still holds.
class KernelSession : public std::enable_shared_from_this<KernelSession> {
public:
  KernelSession(FSVolumeRef volume, KernelHostOptions options);
  ~KernelSession();
  KernelSession(const KernelSession&) = delete;
  KernelSession& operator=(const KernelSession&) = delete;

  // Activates and mounts the volume, mounts the directory and starts serving.
  // Throws fskit::Error; undoes what it did on failure.
  void start(const std::string& mountPoint);
  void unmount(bool lazy);
  void end();
  // Stops serving without unmounting; closing the last descriptor of the
  // connection makes the kernel abort it.
  void abandon();
  std::uint64_t mountIdentifier() const noexcept { return mountId_; }
  bool waitFor(std::optional<std::chrono::milliseconds> timeout);
  // Waits for the end and joins the last thread; the host's destructor.
  void close();

  // What the request handlers share (KernelSession*.cpp).
  using Body = std::span<const std::byte>;

  // Answers once; false when the answer did not reach the kernel.
  bool reply(const KernelRequestRef& request, std::span<const iovec> payload);
  bool replyError(const KernelRequestRef& request, int error);
  template <class Record> bool replyRecord(const KernelRequestRef& request, const Record& record) {
    iovec part{const_cast<Record*>(&record), sizeof(Record)};
    return reply(request, std::span(&part, 1));
  }
  bool replyError(const KernelRequestRef& request, const std::optional<Error>& error);

  // Runs a volume operation; whatever it throws reaches `reply` as an error,
  // and only its first reply counts.
  template <class... Results, class Operation>
  void invoke(Operation&& operation, std::type_identity_t<Reply<Results...>> reply);

private:
  // Hands requests to dispatch() on a channel of its own, without a mount:
  // the request fuzzer's way in.
  friend class KernelSessionDriver;

  void readLoop(std::shared_ptr<DeviceChannel> channel, int poller);
  // `writeOwner`, when given, keeps `writeData` alive for the volume, which then gets it without a copy.
  // A request from a ring comes with its entry, which takes the answer.
  void dispatch(const std::shared_ptr<DeviceChannel>& channel, Body message, Body writeData,
                std::shared_ptr<const void> writeOwner = {}, std::shared_ptr<RingEntry> entry = {});
  // Serves the request a ring entry holds (on the entry's queue thread).
  void serveEntry(std::shared_ptr<RingEntry> entry);
  // After INIT: serves through rings when the kernel takes them, else stays on /dev/fuse.
  void startRing(bool offered);
  void supervise();
  void teardown();
  // Answers what the kernel queued and no reader took as a lost connection.
  void answerQueuedAsGone();
  void requestStop();

  // One handler per request kind; `body` follows the request header.
  void init(const KernelRequestRef& request, Body body);
  void lookup(const KernelRequestRef& request, Body body);
  void lookupName(const KernelRequestRef& request, FSItemRef directory, FSFileNameRef name);
  void forget(std::uint64_t nodeid, std::uint64_t count);
  void getattr(const KernelRequestRef& request);
  void setattr(const KernelRequestRef& request, Body body);
  void readlink(const KernelRequestRef& request);
  void mknod(const KernelRequestRef& request, Body body);
  void mkdir(const KernelRequestRef& request, Body body);
  void symlink(const KernelRequestRef& request, Body body);
  void link(const KernelRequestRef& request, Body body);
  void remove(const KernelRequestRef& request, Body body);
  void rename(const KernelRequestRef& request, Body body, bool withFlags);
  void open(const KernelRequestRef& request, Body body, bool directory);
  void create(const KernelRequestRef& request, Body body);
  void read(const KernelRequestRef& request, Body body);
  void write(const KernelRequestRef& request, Body body, Body data, std::shared_ptr<const void> owner);
  void release(const KernelRequestRef& request, Body body);
  void flush(const KernelRequestRef& request, Body body);
  void fsync(const KernelRequestRef& request, Body body);
  void readdir(const KernelRequestRef& request, Body body, bool plus);
  void statfs(const KernelRequestRef& request);
  void setxattr(const KernelRequestRef& request, Body body);
  void getxattr(const KernelRequestRef& request, Body body, bool list);
  void removexattr(const KernelRequestRef& request, Body body);
  void access(const KernelRequestRef& request, Body body);
  void interrupt(const KernelRequestRef& request, Body body);

  // Steps several handlers share.
  // The item of the request's node; answers ENOENT (the kernel named a node
  // it forgot) or its error and returns null.
  FSItemRef nodeItem(const KernelRequestRef& request, std::uint64_t nodeid);
  // Reads the attributes of a freshly acquired node and answers the entry;
  // the node's reference goes when the answer does not reach the kernel.
  // With a name, the entry is noted for later requests that name it (before the
  // kernel can send one).
  void replyEntry(const KernelRequestRef& request, std::uint64_t nodeid, FSItemRef item,
                  std::function<void(bool delivered)> after = {}, FSFileNameRef name = nullptr);
  // Answers the entry of an item a creation returned.
  void enterCreated(const KernelRequestRef& request, FSItemRef item, FSItemRef directory, FSFileNameRef name);
  void releaseNode(std::uint64_t nodeid, std::uint64_t count);
  // The item under `name` in `directory`, held by the host until done() is
  // called with its node; a null item for a name that does not exist.
  void resolve(const KernelRequestRef& request, FSItemRef directory, FSFileNameRef name,
               std::function<void(FSItemRef item, std::uint64_t nodeid, std::optional<Error> error)> done);
  // resolve() of a name the kernel was given an entry for, still valid: its
  // node, without asking the volume.
  void resolveEntered(const KernelRequestRef& request, std::uint64_t directoryID, FSItemRef directory,
                      FSFileNameRef name,
                      std::function<void(FSItemRef item, std::uint64_t nodeid, std::optional<Error> error)> done);
  // Notes the entry the kernel got for `name` in `directory`.
  void rememberEntry(std::uint64_t directoryID, const FSFileNameRef& name, std::uint64_t nodeid);
  void forgetEntry(std::uint64_t directoryID, const FSFileNameRef& name);
  // Notes that `nodeid` carries no file capability, for as long as its attributes hold.
  void noteNoCapability(std::uint64_t nodeid);
  // Whether two items are names of one file: a volume may give each link of a
  // file an item of its own, which share the file's number (and count its links).
  // `attributes`: those of `linked`, null when they could not be read.
  void sameFile(FSItemRef linked, FSItemRef other,
                std::function<void(bool same, std::shared_ptr<FSItemAttributes> attributes)> done);
  // Keeps a file that a rename replaces open for reading until the kernel forgets its
  // node: a volume that finds its files by name cannot open it again once the name
  // went, and a reader whose path walk found it just before the rename would fail where
  // a disk gives it the old file (the kernel looks the name up again only once, and the
  // file that finds may be replaced too). Every replaced file is held: nothing tells
  // such a volume from others before a reader fails. `directory`: the one it is removed
  // from; `number`: its file number. `then` runs once the hold is in place or failed.
  void holdReplaced(FSItemRef item, std::uint64_t nodeid, std::uint64_t directory, std::uint64_t number,
                    std::function<void()> then);
  // The files held in `directory` until their holds are closed: a volume may keep one
  // there under a hidden name, which listings leave out as a disk shows no removed file.
  struct HeldFile {
    std::uint64_t number = 0;
    FSItemRef item;
  };
  std::vector<HeldFile> heldIn(std::uint64_t directory) const;
  // Adds the numbers of `held` to what the listing of `open` leaves out (under its lock).
  static void leaveOut(OpenHandle& open, const std::vector<HeldFile>& held);
  // Closes the holds in `directory`, which is being removed or replaced (no name in it
  // leads to them any more), and runs `step` once every hold there is closed.
  void releaseHolds(std::uint64_t directory, std::function<void()> step);
  // Closes a hold taken out of holds_ into closingHolds_, then runs its afterClose.
  void closeHold(std::shared_ptr<OpenHandle> hold);
  // What a new item in the request's directory is made with.
  std::shared_ptr<FSItemSetAttributesRequest> creationAttributes(const KernelRequestRef& request, std::uint32_t mode,
                                                                 FSItemType type) const;
  std::shared_ptr<OpenHandle> handle(std::uint64_t fh) const;
  std::uint64_t addHandle(std::shared_ptr<OpenHandle> handle);
  // Opens the item for one open of the kernel, counting its modes.
  void openHandle(const std::shared_ptr<OpenHandle>& handle, std::function<void(std::optional<Error>)> done);
  // Closes one open as the volume expects: the modes its other opens keep.
  void closeHandle(const std::shared_ptr<OpenHandle>& handle, std::function<void(std::optional<Error>)> done);
  void sendEntries(const KernelRequestRef& request, const std::shared_ptr<OpenHandle>& handle, std::uint64_t offset,
                   std::uint32_t size, bool plus);
  std::pair<std::uint64_t, std::uint32_t> validity(std::chrono::nanoseconds duration) const;
  // How long the kernel may keep these attributes: not at all for a file with
  // several names, which the volume may serve as several nodes that a write
  // through one leaves stale in the others.
  std::pair<std::uint64_t, std::uint32_t> attributeValidity(const FSItemAttributes::Values& values) const;
  // The attributes the kernel gets for a node; a directory's group and
  // set-group-ID bit are kept for what is made in it.
  void describeNode(const FSItemAttributes::Values& values, std::uint64_t nodeid, fuse_attr& attr);

  // Runs `operation` and waits for its reply; for the life-cycle steps. Those that end a
  // volume are bounded; set-up waits as long as the volume answers, as whoever started
  // the mount bounds the whole attempt and a slow file system must still mount.
  template <class... Results>
  std::optional<std::tuple<Results...>>
  callAndWait(std::type_identity_t<std::function<void(Reply<Results...>)>> operation, std::optional<Error>& error,
              bool settingUp = false);

  FSVolumeRef volume_;
  FSVolumeOperations* operations_;
  FSVolumeOpenCloseOperations* openClose_;
  FSVolumeReadWriteOperations* readWrite_;
  FSVolumeXattrOperations* xattrs_;
  FSVolumeAccessCheckOperations* accessCheck_;
  FSVolumeItemSyncOperations* itemSync_;
  KernelHostOptions options_;
  std::int64_t maximumNameLength_ = 255;

  std::string mountPoint_; // for messages; the mount is named by its id
  std::uint64_t mountId_ = 0;
  MountIdentity mountIdentity_; // empty until attached
  dev_t mountDevice_ = 0;
  NodeTable nodes_;
  EntryNames names_;
  CapabilityAbsence noCapability_;

  mutable std::mutex handlesLock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<OpenHandle>> handles_;
  std::unordered_map<std::uint64_t, std::shared_ptr<OpenHandle>> holds_; // by node, see holdReplaced
  std::vector<std::shared_ptr<OpenHandle>> closingHolds_;                  // until closed, see heldIn
  std::unordered_multimap<std::uint64_t, std::function<void()>> afterHoldsClosed_; // by directory

  std::uint64_t nextHandle_ = 1;

  std::mutex pendingLock_;
  std::unordered_map<std::uint64_t, KernelRequestRef> pending_;

  std::vector<std::shared_ptr<DeviceChannel>> channels_;
  std::vector<std::thread> readers_;
  std::thread supervisor_;
  support::UniqueFd stopEvent_;
  std::vector<support::UniqueFd> pollers_; // one per channel, for its reader
  std::atomic<bool> stopping_{false};
  std::atomic<bool> initialized_{false};
  // Set once INIT has asked for rings; their threads end with the readers'.
  std::mutex ringLock_;
  std::unique_ptr<KernelRing> ring_;

  std::mutex stateLock_;
  std::condition_variable stateChanged_;
  bool ended_ = false;
  bool started_ = false;
};

template <class... Results, class Operation>
void KernelSession::invoke(Operation&& operation, std::type_identity_t<Reply<Results...>> reply) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  Reply<Results...> guarded = [once, reply = std::move(reply)](Results... results, std::optional<Error> error) {
    if (once->exchange(true)) return;
    reply(std::move(results)..., std::move(error));
  };
  try {
    operation(guarded);
  } catch (...) {
    guarded(Results{}..., fs_errorForPOSIXError(errorNumber(std::current_exception())));
  }
}

} // namespace fskit::kernel
