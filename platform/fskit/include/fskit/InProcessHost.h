#pragma once

#include "fskit/CollectingEntryPacker.h"
#include "fskit/Error.h"
#include "fskit/FSContainerStatus.h"
#include "fskit/FSUnaryFileSystem.h"
#include "fskit/FSUnaryFileSystemOperations.h"
#include "fskit/FSVolumeAccessCheckOperations.h"
#include "fskit/FSVolumeItemSyncOperations.h"
#include "fskit/FSVolumeOpenCloseOperations.h"
#include "fskit/FSVolumeOperations.h"
#include "fskit/FSVolumeReadWriteOperations.h"
#include "fskit/FSVolumeRenameOperations.h"
#include "fskit/FSVolumeXattrOperations.h"
#include "fskit/Outcome.h"
#include "fskit/Reply.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace fskit {

// Drives a file system and its volumes inside the calling process, as FSKit
// would, for tests: each call hands the operation a reply handler and blocks
// the calling thread until that handler has been called, then returns what it
// received. Container status changes are recorded.
//
// The handler's first call is the outcome. An operation that throws before
// replying gets its exception as the outcome (an fskit::Error as it is, any
// other exception as POSIX EIO) and a later reply counts as extra; every reply
// after the first is counted (extraReplies()) and logged, never delivered.
class InProcessHost {
public:
  // Thrown by a call whose reply does not come within the reply timeout.
  class NoReply : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
  };

  // `fileSystem` must adopt FSUnaryFileSystemOperations (std::invalid_argument otherwise).
  explicit InProcessHost(std::shared_ptr<FSUnaryFileSystem> fileSystem,
                         std::chrono::milliseconds replyTimeout = std::chrono::minutes(2));
  ~InProcessHost();
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;

  const std::shared_ptr<FSUnaryFileSystem>& fileSystem() const noexcept { return fileSystem_; }

  // File system.
  Outcome<FSProbeResult> probe(FSResourceRef resource);
  Outcome<FSVolumeRef> load(FSResourceRef resource, FSTaskOptions options = {});
  Outcome<> unload(FSResourceRef resource, FSTaskOptions options = {});
  void finishLoading();
  // Every status the file system reported since the host was made, in order.
  std::vector<FSContainerStatus> containerStatuses() const;
  // Who else hears each status as it is reported (FSKit reacting to it), on
  // the reporting thread; an empty function stops it. The listener must not
  // report a status itself.
  void setContainerStatusListener(std::function<void(const FSContainerStatus&)> listener);

  // Replies beyond the first of any call, also those that arrive late.
  std::size_t extraReplies() const noexcept { return extraReplies_->load(); }

  // Any operation: `operation` receives the reply handler.
  template <class... Results>
  Outcome<Results...> call(std::type_identity_t<std::function<void(Reply<Results...>)>> operation);

  // The interface a volume adopts; std::invalid_argument when it does not.
  template <class Operations> static Operations& adopted(const FSVolumeRef& volume) {
    auto* operations = dynamic_cast<Operations*>(volume.get());
    if (!operations) throw std::invalid_argument("Volume does not adopt the requested operations");
    return *operations;
  }

  // FSVolumeOperations.
  std::shared_ptr<FSStatFSResult> volumeStatistics(const FSVolumeRef& volume);
  Outcome<FSItemRef> activate(const FSVolumeRef& volume, FSTaskOptions options = {});
  Outcome<> deactivate(const FSVolumeRef& volume, FSDeactivateOptions options = 0);
  Outcome<> mount(const FSVolumeRef& volume, FSTaskOptions options = {});
  Outcome<> unmount(const FSVolumeRef& volume);
  Outcome<> synchronize(const FSVolumeRef& volume, FSSyncFlags flags = FSSyncFlags::wait);
  Outcome<std::shared_ptr<FSItemAttributes>> getAttributes(const FSVolumeRef& volume, FSItemRef item,
                                                           FSItemAttributeMask wanted = ~FSItemAttributeMask{0});
  Outcome<std::shared_ptr<FSItemAttributes>> setAttributes(const FSVolumeRef& volume, FSItemRef item,
                                                           std::shared_ptr<FSItemSetAttributesRequest> request);
  Outcome<FSItemRef, FSFileNameRef> lookupItem(const FSVolumeRef& volume, FSFileNameRef name, FSItemRef directory);
  Outcome<> reclaimItem(const FSVolumeRef& volume, FSItemRef item);
  Outcome<FSFileNameRef> readSymbolicLink(const FSVolumeRef& volume, FSItemRef item);
  Outcome<FSItemRef, FSFileNameRef> createItem(const FSVolumeRef& volume, FSFileNameRef name, FSItemType type,
                                               FSItemRef directory,
                                               std::shared_ptr<FSItemSetAttributesRequest> attributes);
  Outcome<FSItemRef, FSFileNameRef> createSymbolicLink(const FSVolumeRef& volume, FSFileNameRef name,
                                                       FSItemRef directory,
                                                       std::shared_ptr<FSItemSetAttributesRequest> attributes,
                                                       FSFileNameRef linkContents);
  Outcome<FSFileNameRef> createLink(const FSVolumeRef& volume, FSItemRef item, FSFileNameRef name,
                                    FSItemRef directory);
  Outcome<> removeItem(const FSVolumeRef& volume, FSItemRef item, FSFileNameRef name, FSItemRef directory);
  Outcome<FSFileNameRef> renameItem(const FSVolumeRef& volume, FSItemRef item, FSItemRef sourceDirectory,
                                    FSFileNameRef sourceName, FSFileNameRef destinationName,
                                    FSItemRef destinationDirectory, FSItemRef overItem = nullptr);
  Outcome<FSDirectoryVerifier> enumerateDirectory(const FSVolumeRef& volume, FSItemRef directory,
                                                  FSDirectoryCookie startingAt, FSDirectoryVerifier verifier,
                                                  std::shared_ptr<FSItemGetAttributesRequest> attributes,
                                                  std::shared_ptr<FSDirectoryEntryPacker> packer);

  // FSVolumeOpenCloseOperations.
  Outcome<> openItem(const FSVolumeRef& volume, FSItemRef item, FSVolumeOpenModes modes);
  Outcome<> closeItem(const FSVolumeRef& volume, FSItemRef item, FSVolumeOpenModes modes);

  // FSVolumeReadWriteOperations. `buffer` is FSKit's buffer: the volume fills a
  // buffer of the same size owned by the call, which is copied into `buffer`
  // once the reply came.
  Outcome<std::int64_t> read(const FSVolumeRef& volume, FSItemRef item, std::int64_t offset, std::int64_t length,
                             std::vector<std::byte>& buffer);
  Outcome<std::int64_t> write(const FSVolumeRef& volume, Data contents, FSItemRef item, std::int64_t offset);
  Outcome<std::int64_t> appendContents(const FSVolumeRef& volume, Data contents, FSItemRef item,
                                       std::int64_t offset);

  // FSVolumeItemSyncOperations.
  Outcome<> flushItem(const FSVolumeRef& volume, FSItemRef item, FSVolumeOpenModes modes);

  // FSVolumeRenameOperations.
  Outcome<FSFileNameRef> setVolumeName(const FSVolumeRef& volume, FSFileNameRef name);

  // FSVolumeXattrOperations.
  Outcome<std::vector<FSFileNameRef>> xattrs(const FSVolumeRef& volume, FSItemRef item);
  Outcome<Data> xattr(const FSVolumeRef& volume, FSFileNameRef name, FSItemRef item);
  Outcome<> setXattr(const FSVolumeRef& volume, FSFileNameRef name, std::optional<Data> value, FSItemRef item,
                     FSSetXattrPolicy policy);

  // FSVolumeAccessCheckOperations.
  Outcome<bool> checkAccess(const FSVolumeRef& volume, FSItemRef item, FSAccessMask access);

private:
  // One call's rendezvous with its reply; shared with the handler, so a reply
  // that comes after the caller gave up touches nothing freed.
  template <class... Results> struct Pending {
    std::mutex lock;
    std::condition_variable replied;
    std::optional<Outcome<Results...>> outcome;
  };

  static void reportExtraReply(std::atomic<std::size_t>& counter);
  static Error errorFromException(std::exception_ptr exception);
  [[noreturn]] void throwNoReply() const;

  std::shared_ptr<FSUnaryFileSystem> fileSystem_;
  FSUnaryFileSystemOperations* operations_;
  std::chrono::milliseconds replyTimeout_;
  std::shared_ptr<std::atomic<std::size_t>> extraReplies_ = std::make_shared<std::atomic<std::size_t>>(0);

  struct StatusLog {
    mutable std::mutex lock;
    std::vector<FSContainerStatus> statuses;
    std::function<void(const FSContainerStatus&)> listener;
  };
  std::shared_ptr<StatusLog> statusLog_ = std::make_shared<StatusLog>();
};

template <class... Results>
Outcome<Results...> InProcessHost::call(std::type_identity_t<std::function<void(Reply<Results...>)>> operation) {
  auto pending = std::make_shared<Pending<Results...>>();
  Reply<Results...> reply = [pending, extra = extraReplies_](Results... results, std::optional<Error> error) {
    std::lock_guard guard(pending->lock);
    if (pending->outcome) {
      reportExtraReply(*extra);
      return;
    }
    pending->outcome.emplace(Outcome<Results...>{{std::move(results)...}, std::move(error)});
    pending->replied.notify_all();
  };
  try {
    operation(std::move(reply));
  } catch (...) {
    auto error = errorFromException(std::current_exception());
    std::lock_guard guard(pending->lock);
    if (!pending->outcome) {
      pending->outcome.emplace(Outcome<Results...>{{}, std::move(error)});
      pending->replied.notify_all();
    }
  }
  std::unique_lock guard(pending->lock);
  if (!pending->replied.wait_for(guard, replyTimeout_, [&] { return pending->outcome.has_value(); })) throwNoReply();
  return std::move(*pending->outcome);
}

} // namespace fskit
