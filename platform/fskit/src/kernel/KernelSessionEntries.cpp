// Names and items: lookup, forget, attributes, links, creation, removal, rename.
#include "AttributeConversion.h"
#include "KernelSession.h"
#include "RequestBody.h"
#include "KernelRecords.h"

#include "log/Logger.h"
#include "privileged/ProcFs.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <cerrno>
#include <ctime>

namespace fskit::kernel {

namespace {

// Turns the kernel's requests about names and items into volume operations and answers them from
// the volume's replies. A handler decodes the body, finds the item of the request's node, runs the
// operation through invoke() and answers in the reply handler, so the steps form chains of
// callbacks. Resolving or creating an item takes one node reference, which goes to the kernel with
// a delivered entry or back through releaseNode(). Files replaced by a rename sit in holds_ and
// then closingHolds_ under handlesLock_, and the removal of a directory waits for the holds in it.
const oslog::Logger& log() {
  static const oslog::Logger logger("fskit", "kernel");
  return logger;
}

// One request object, built on first use, serves the attribute reads here. Its mask has each bit
// set, so the handlers test with isValid() what the volume filled in.
const std::shared_ptr<FSItemGetAttributesRequest>& allAttributes() {
  static const auto request = std::make_shared<FSItemGetAttributesRequest>(~FSItemAttributeMask{0});
  return request;
}

// Callers come here when there is an error or when the result is null. A volume that reports no
// error and yet returns nothing is answered with EIO.
int codeOf(const std::optional<Error>& error) { return error ? errorNumber(*error) : EIO; }

// The view points into the name's own bytes and holds no reference, so the name must outlive it.
std::string_view textOf(const FSFileNameRef& name) {
  return std::string_view(reinterpret_cast<const char*>(name->data().data()), name->data().size());
}

} // namespace

void KernelSession::rememberEntry(std::uint64_t directoryID, const FSFileNameRef& name, std::uint64_t nodeid) {
  // With no validity the kernel keeps no entry, so there is nothing a note could stand for.
  if (options_.entryValidity.count() <= 0) return;
  // The deadline is taken before the entry is sent, so the note lapses no later than the kernel's
  // own copy. The steady clock keeps it right when the wall clock is set.
  names_.remember(directoryID, textOf(name), nodeid, std::chrono::steady_clock::now() + options_.entryValidity);
}

void KernelSession::forgetEntry(std::uint64_t directoryID, const FSFileNameRef& name) {
  names_.forget(directoryID, textOf(name));
}

// Gives `done` one reference on the node whichever way it was found: retain() takes it for a noted
// entry, acquire() in resolve() for one the volume looked up. The caller gives it back with
// releaseNode().
void KernelSession::resolveEntered(
    const KernelRequestRef& request, std::uint64_t directoryID, FSItemRef directory, FSFileNameRef name,
    std::function<void(FSItemRef item, std::uint64_t nodeid, std::optional<Error> error)> done) {
  // The kernel trusts the entry it was given for as long as this; a request that names it
  // again within that time means the same node, as a lookup would have told.
  if (auto id = names_.find(directoryID, textOf(name)); id && nodes_.retain(*id)) {
    if (FSItemRef item = nodes_.item(*id)) return done(item, *id, std::nullopt);
    // The node was there but has no item to give: the reference just taken goes back before the
    // volume is asked, or the node would keep one too many.
    releaseNode(*id, 1);
  }
  resolve(request, std::move(directory), std::move(name), std::move(done));
}

// Splits a duration into the whole seconds and remaining nanoseconds of a kernel record: 1.5 s
// gives {1, 500000000}. Zero or a negative duration gives {0, 0}, which tells the kernel to ask
// again each time.
std::pair<std::uint64_t, std::uint32_t> KernelSession::validity(std::chrono::nanoseconds duration) const {
  if (duration.count() <= 0) return {0, 0};
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return {static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>((duration - seconds).count())};
}

std::pair<std::uint64_t, std::uint32_t> KernelSession::attributeValidity(const FSItemAttributes::Values& values) const {
  // A directory is left out because its link count grows with its subdirectories, not with further
  // names. If the type is missing, a count above one is treated as a file with several names.
  bool linked = values.isValid(FSItemAttribute::linkCount) && values.linkCount > 1 &&
                !(values.isValid(FSItemAttribute::type) && values.type == FSItemType::directory);
  return validity(linked ? std::chrono::nanoseconds::zero() : options_.attributeValidity);
}

// Besides filling the record, this notes the mode and group under the node. creationAttributes()
// later asks for them through inheritedGroup(), so attributes that reach the kernel should go
// through here.
void KernelSession::describeNode(const FSItemAttributes::Values& values, std::uint64_t nodeid, fuse_attr& attr) {
  toKernelAttributes(values, nodeid, attr);
  nodes_.noteOwner(nodeid, attr.mode, attr.gid);
}

// A null return means the request has been answered already, so the caller just returns; a second
// answer would be wrong.
FSItemRef KernelSession::nodeItem(const KernelRequestRef& request, std::uint64_t nodeid) {
  FSItemRef item = nodes_.item(nodeid);
  // A node the kernel still names is one it has not forgotten; anything else is stale.
  if (!item) replyError(request, ESTALE);
  return item;
}

// Drops `count` references and, when the table hands the item back, has the volume reclaim it. An
// item still held open for a replaced file must be closed first, so the reclaim is then parked in
// the hold's afterClose and closeHold() runs it.
void KernelSession::releaseNode(std::uint64_t nodeid, std::uint64_t count) {
  FSItemRef item = nodes_.release(nodeid, count);
  if (!item) return;
  auto self = shared_from_this();
  auto reclaim = [self, item] {
    self->invoke<>([&](Reply<> reply) { self->operations_->reclaimItem(item, std::move(reply)); },
                   Reply<>([self, item](std::optional<Error> error) {
                     if (error) log().error("Reclaim of {} failed: {}", item->debugDescription(), error->description());
                     // The table is told even when the reclaim failed. Lookups that met this item
                     // while it was being reclaimed wait for this call to run again, and would
                     // otherwise stay unanswered.
                     self->nodes_.reclaimed(item);
                   }));
  };
  std::shared_ptr<OpenHandle> hold;
  {
    std::lock_guard guard(handlesLock_);
    if (auto found = holds_.find(nodeid); found != holds_.end()) {
      hold = std::move(found->second);
      holds_.erase(found);
      closingHolds_.push_back(hold);
      // Set under the lock, as closeHold() takes afterClose under the same lock. The hold moves to
      // closingHolds_ in the same step, so heldIn() finds it in one of the two lists throughout.
      hold->afterClose = reclaim;
    } else if (auto closing = std::find_if(closingHolds_.begin(), closingHolds_.end(),
                                           [&](const auto& other) { return other->nodeid == nodeid; });
               closing != closingHolds_.end()) {
      // Its directory went: the item is reclaimed once the volume closed it.
      (*closing)->afterClose = reclaim;
      // A close is already on its way for this hold and will pick up the reclaim. Starting a
      // second close would close the volume's open twice.
      return;
    }
  }
  // Neither list has a hold for the node, so no open of a replaced file stands in the way of the
  // reclaim.
  if (!hold) return reclaim();
  closeHold(hold);
}

// The hold must already be in closingHolds_. The close is handed to nodes_.later(), and its reply
// takes the hold off the list, releases the steps that waited for its directory and then runs the
// reclaim, if one was left. A failed close is treated like a successful one, so a waiting rmdir or
// rename still goes on.
void KernelSession::closeHold(std::shared_ptr<OpenHandle> hold) {
  auto self = shared_from_this();
  nodes_.later([self, hold] {
    self->closeHandle(hold, [self, hold](std::optional<Error>) {
      std::vector<std::function<void()>> waiting;
      std::function<void()> afterClose;
      {
        std::lock_guard guard(self->handlesLock_);
        auto& closing = self->closingHolds_;
        // Taken out before the search below, or the hold would count itself as one still open in
        // its directory and the waiting steps would not be released.
        closing.erase(std::find(closing.begin(), closing.end(), hold));
        bool more = std::any_of(closing.begin(), closing.end(),
                                [&](const auto& other) { return other->heldIn == hold->heldIn; });
        // Steps wait for the last hold of the directory. With two holds closing in directory 7,
        // the first reply finds the other and leaves the steps; the second finds none and takes
        // them out, so they run once.
        if (!more) {
          auto [first, last] = self->afterHoldsClosed_.equal_range(hold->heldIn);
          for (auto step = first; step != last; ++step) waiting.push_back(std::move(step->second));
          self->afterHoldsClosed_.erase(first, last);
        }
        afterClose = std::move(hold->afterClose);
      }
      // Outside the volume's reply, which may hold its locks.
      for (auto& step : waiting) self->nodes_.later(std::move(step));
      // Run after the lock is released: the reclaim calls into the volume, whose reply can come
      // back into this session.
      if (afterClose) afterClose();
    });
  });
}

// Moves the directory's holds from holds_ to closingHolds_ and starts closing them. `step` is
// stored in afterHoldsClosed_ for the last close to run, or runs right here when there is nothing
// to wait for.
void KernelSession::releaseHolds(std::uint64_t directory, std::function<void()> step) {
  std::vector<std::shared_ptr<OpenHandle>> released;
  bool closing = false;
  {
    std::lock_guard guard(handlesLock_);
    for (auto hold = holds_.begin(); hold != holds_.end();) {
      // The loop erases as it goes, so the iterator is advanced by hand here and by erase() below.
      if (hold->second->heldIn != directory) {
        ++hold;
        continue;
      }
      released.push_back(hold->second);
      closingHolds_.push_back(hold->second);
      hold = holds_.erase(hold);
    }
    // Looks at the whole closing list, not just at what was moved above: a hold whose node the
    // kernel forgot may still be closing in this directory, and the step has to wait for it too.
    closing = std::any_of(closingHolds_.begin(), closingHolds_.end(),
                          [&](const auto& hold) { return hold->heldIn == directory; });
    // Stored under the same lock as the check. If the lock were dropped between the two, the last
    // close could finish in the gap and the step would never run.
    if (closing) afterHoldsClosed_.emplace(directory, std::move(step));
  }
  // The nodes stay the kernel's until it forgets them; only the volume's open goes.
  for (auto& hold : released) closeHold(hold);
  // `step` was moved from only when something is closing, so it is still whole here.
  if (!closing) step();
}

// Copies the holds out of both lists, so the caller can use them without the lock. Those in
// closingHolds_ count as well, since until its close is answered the volume may still show the
// file. A number of 0 means the file number is unknown; listings then compare the item.
std::vector<KernelSession::HeldFile> KernelSession::heldIn(std::uint64_t directory) const {
  std::vector<HeldFile> held;
  std::lock_guard guard(handlesLock_);
  auto add = [&](const std::shared_ptr<OpenHandle>& hold) {
    if (hold->heldIn == directory) held.push_back({hold->heldNumber, hold->item});
  };
  for (const auto& [nodeid, hold] : holds_) add(hold);
  for (const auto& hold : closingHolds_) add(hold);
  return held;
}

void KernelSession::holdReplaced(FSItemRef item, std::uint64_t nodeid, std::uint64_t directory, std::uint64_t number,
                                 std::function<void()> then) {
  {
    std::lock_guard guard(handlesLock_);
    if (holds_.contains(nodeid)) return then();
  }
  // A hold is an open the kernel has no handle number for: it goes into holds_ by node and not
  // into handles_. `heldIn` and `heldNumber` are what the directory listings and releaseHolds()
  // find it by.
  auto hold = std::make_shared<OpenHandle>();
  hold->nodeid = nodeid;
  hold->item = std::move(item);
  hold->modes = FSVolumeOpenMode::read;
  hold->heldIn = directory;
  hold->heldNumber = number;
  // A hold that fails leaves the file as any other. Opened outside the reply this
  // runs in, which the volume may give while it holds the item.
  auto self = shared_from_this();
  nodes_.later([self, hold, then] {
    self->openHandle(hold, [self, hold, then](std::optional<Error> error) {
      if (!error) {
        std::lock_guard guard(self->handlesLock_);
        // Entered before `then` removes the file's name, so a listing that runs during the removal
        // already knows the file as held, and a release of the node finds the hold to close.
        self->holds_.emplace(hold->nodeid, hold);
      }
      then();
    });
  });
}

// A forget gets no answer. The count can cover several references, as the kernel gained one with
// each entry it received for the node.
void KernelSession::forget(std::uint64_t nodeid, std::uint64_t count) { releaseNode(nodeid, count); }

// The caller passes in one reference on the node. A delivered entry hands it to the kernel; a
// failed attribute read or a failed answer gives it back here, so the caller must not release it
// as well. `after` runs last in both cases.
void KernelSession::replyEntry(const KernelRequestRef& request, std::uint64_t nodeid, FSItemRef item,
                               std::function<void(bool)> after, FSFileNameRef name) {
  auto self = shared_from_this();
  invoke<std::shared_ptr<FSItemAttributes>>(
      [&](Reply<std::shared_ptr<FSItemAttributes>> reply) {
        operations_->getAttributes(allAttributes(), item, std::move(reply));
      },
      [self, request, nodeid, after, name](std::shared_ptr<FSItemAttributes> attributes, std::optional<Error> error) {
        bool delivered = false;
        if (error || !attributes) {
          self->replyError(request, codeOf(error));
        } else {
          fuse_entry_out out{};
          out.nodeid = nodeid;
          std::tie(out.entry_valid, out.entry_valid_nsec) = self->validity(self->options_.entryValidity);
          auto values = attributes->snapshot();
          std::tie(out.attr_valid, out.attr_valid_nsec) = self->attributeValidity(values);
          self->describeNode(values, nodeid, out.attr);
          // Every entry names the directory it is in.
          if (S_ISDIR(out.attr.mode)) self->nodes_.placeDirectory(nodeid, out.attr.ino, request->nodeid);
          // Noted before the answer is written: as soon as the kernel has the entry, another
          // thread may receive a request that names it.
          if (name) self->rememberEntry(request->nodeid, name, nodeid);
          delivered = self->replyRecord(request, out);
          // The kernel did not get the entry, so a later request must not be resolved from the
          // note.
          if (name && !delivered) self->forgetEntry(request->nodeid, name);
        }
        // The kernel counts the node only when it got the entry.
        if (!delivered) self->releaseNode(nodeid, 1);
        if (after) after(delivered);
      });
}

// Checks the name and the directory node, then leaves the rest to lookupName(), which can be
// started again later without the message buffer.
void KernelSession::lookup(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  auto name = body.takeString();
  if (!name || name->empty()) return void(replyError(request, EINVAL));
  if (static_cast<std::int64_t>(name->size()) > maximumNameLength_) return void(replyError(request, ENAMETOOLONG));
  FSItemRef directory = nodeItem(request, request->nodeid);
  if (!directory) return;
  lookupName(request, directory, FSFileName::withString(*name));
}

// Asks the volume for the name and answers with an entry. It also runs again as the retry of an
// item that was being reclaimed, both from here and from enterCreated().
void KernelSession::lookupName(const KernelRequestRef& request, FSItemRef directory, FSFileNameRef name) {
  auto self = shared_from_this();
  invoke<FSItemRef, FSFileNameRef>(
      [&](Reply<FSItemRef, FSFileNameRef> reply) { operations_->lookupItem(name, directory, std::move(reply)); },
      [self, request, directory, name](FSItemRef item, FSFileNameRef, std::optional<Error> error) {
        if (error || !item) {
          int code = codeOf(error);
          // The volume says the name is free, so a note that still ties it to a node is out of
          // date.
          if (code == ENOENT) self->forgetEntry(request->nodeid, name);
          if (code == ENOENT && self->options_.entryValidity.count() > 0) {
            // A negative entry: the kernel remembers the name is free as long as it would remember an item.
            fuse_entry_out out{};
            // The node number stays 0, which the kernel reads as "no such name", to be kept for
            // this long. Without a validity the plain ENOENT goes out instead.
            std::tie(out.entry_valid, out.entry_valid_nsec) = self->validity(self->options_.entryValidity);
            self->replyRecord(request, out);
          } else {
            self->replyError(request, code);
          }
          return;
        }
        auto id = self->nodes_.acquire(item, [self, request, directory, name] {
          self->lookupName(request, directory, name);
        });
        // No number means the item is still being reclaimed. The callback given to acquire()
        // repeats the lookup afterwards and answers then, so nothing is sent here.
        if (!id) return;
        // The request got its answer while the volume was working. The kernel will not learn of
        // this reference, so it goes back at once.
        if (request->isAnswered()) return self->releaseNode(*id, 1);
        self->replyEntry(request, *id, item, {}, name);
      });
}

void KernelSession::resolve(const KernelRequestRef& request, FSItemRef directory, FSFileNameRef name,
                            std::function<void(FSItemRef, std::uint64_t, std::optional<Error>)> done) {
  auto self = shared_from_this();
  invoke<FSItemRef, FSFileNameRef>(
      [&](Reply<FSItemRef, FSFileNameRef> reply) { operations_->lookupItem(name, directory, std::move(reply)); },
      [self, request, directory, name, done](FSItemRef item, FSFileNameRef, std::optional<Error> error) {
        // A free name is a result here and not a failure: `done` gets a null item and no error.
        // remove() turns that into ENOENT, while rename() takes it as a free destination.
        if (error && error->isPOSIX() && error->code() == ENOENT) return done(nullptr, 0, std::nullopt);
        if (error || !item) return done(nullptr, 0, error.value_or(fs_errorForPOSIXError(EIO)));
        // On success `done` owns one reference on the node. If the item is being reclaimed, the
        // whole resolve starts over later and `done` is called from that run.
        auto id = self->nodes_.acquire(item, [self, request, directory, name, done] {
          self->resolve(request, directory, name, done);
        });
        if (!id) return;
        done(item, *id, std::nullopt);
      });
}

// Also the way setattr() answers when a volume cannot stamp a change time, so it needs nothing but
// the request and reads no body.
void KernelSession::getattr(const KernelRequestRef& request) {
  FSItemRef item = nodeItem(request, request->nodeid);
  if (!item) return;
  auto self = shared_from_this();
  invoke<std::shared_ptr<FSItemAttributes>>(
      [&](Reply<std::shared_ptr<FSItemAttributes>> reply) {
        operations_->getAttributes(allAttributes(), item, std::move(reply));
      },
      [self, request](std::shared_ptr<FSItemAttributes> attributes, std::optional<Error> error) {
        if (error || !attributes) return void(self->replyError(request, staleIfGone(codeOf(error))));
        fuse_attr_out out{};
        auto values = attributes->snapshot();
        std::tie(out.attr_valid, out.attr_valid_nsec) = self->attributeValidity(values);
        self->describeNode(values, request->nodeid, out.attr);
        self->replyRecord(request, out);
      });
}

void KernelSession::setattr(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  fuse_setattr_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  FSItemRef item = nodeItem(request, request->nodeid);
  if (!item) return;
  auto change = setRequest(in);
  if (!change) return void(replyError(request, EINVAL));
  // A change of nothing (chown(f, -1, -1)) still stamps the change time, as on a disk;
  // a volume that cannot stamp it answers with the attributes as they are.
  const bool stampOnly = change->snapshot().valid == 0;
  if (stampOnly) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The request would otherwise ask for nothing, and the volume would have no reason to touch
    // the item.
    change->setChangeTime(now);
  }
  auto self = shared_from_this();
  invoke<std::shared_ptr<FSItemAttributes>>(
      [&](Reply<std::shared_ptr<FSItemAttributes>> reply) {
        operations_->setAttributes(change, item, std::move(reply));
      },
      [self, request, change, stampOnly](std::shared_ptr<FSItemAttributes> attributes, std::optional<Error> error) {
        // Failing to stamp the time is no failure of the call: the caller changed nothing, so the
        // current attributes are the answer.
        if (stampOnly && (error || !attributes)) return self->getattr(request);
        if (error || !attributes) return void(self->replyError(request, codeOf(error)));
        // The volume sets the change time itself; everything else asked must have been taken.
        auto asked = change->snapshot().valid & ~FSItemAttribute::changeTime;
        // A volume marks what it took as consumed. If mode and size were asked and only the mode
        // is marked, the call fails with ENOTSUP instead of reporting a size that was not set. For
        // a bare time stamp `asked` is empty and the test passes.
        if ((change->consumedAttributes() & asked) != asked) return void(self->replyError(request, ENOTSUP));
        fuse_attr_out out{};
        auto values = attributes->snapshot();
        std::tie(out.attr_valid, out.attr_valid_nsec) = self->attributeValidity(values);
        self->describeNode(values, request->nodeid, out.attr);
        self->replyRecord(request, out);
      });
}

void KernelSession::readlink(const KernelRequestRef& request) {
  FSItemRef item = nodeItem(request, request->nodeid);
  if (!item) return;
  auto self = shared_from_this();
  invoke<FSFileNameRef>([&](Reply<FSFileNameRef> reply) { operations_->readSymbolicLink(item, std::move(reply)); },
                        [self, request](FSFileNameRef contents, std::optional<Error> error) {
                          if (error || !contents) return void(self->replyError(request, codeOf(error)));
                          const Data& data = contents->data();
                          // The target goes out by length, with no terminating zero. `contents`
                          // owns the bytes and lives until reply() has returned; the cast is there
                          // because iovec has no const pointer.
                          iovec part{const_cast<std::byte*>(data.data()), data.size()};
                          self->reply(request, std::span(&part, 1));
                        });
}

namespace {
// Whether a volume's answer to an exchange says it makes none at all.
bool cannotExchange(const Error& error) {
  int code = errorNumber(error);
  return code == EINVAL || code == ENOSYS || code == ENOTSUP;
}

// Whether the caller is in `group` or may act as if (root): read from what the kernel keeps of
// the process, which is blocked in its call while this runs.
bool callerMayHoldGroup(const KernelRequestRef& request, std::uint32_t group) {
  // The primary group is compared here because the Groups line read below lists the supplementary
  // ones.
  if (request->uid == 0 || request->gid == group) return true;
  // Through the service's own procfs: nothing a user mounts over /proc/<pid> is read.
  std::optional<std::string> text;
  // The read throws when the status cannot be had, for instance because the process is gone. The
  // text then stays empty, the caller counts as not in the group, and a new executable loses its
  // set-group-ID bit.
  try {
    text = privileged::ProcFs::shared().read(static_cast<pid_t>(request->pid), "status");
  } catch (const std::system_error&) {
  }
  if (!text) return false;
  std::istringstream status(*text);
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Groups:")) continue;
    // Skips the seven characters of "Groups:"; the extraction passes over the blanks. "Groups: 4
    // 24 27" gives 4, 24 and 27.
    std::istringstream groups(line.substr(7));
    for (std::uint32_t member; groups >> member;) {
      if (member == group) return true;
    }
    return false;
  }
  return false;
}
} // namespace

std::shared_ptr<FSItemSetAttributesRequest> KernelSession::creationAttributes(const KernelRequestRef& request,
                                                                              std::uint32_t mode, FSItemType type) const {
  // The kernel leaves a local disk's rules to the file system: in a set-group-ID directory a new
  // item takes the directory's group and a new directory the bit too, and a set-group-ID
  // executable of a group its maker is not in loses the bit.
  std::uint32_t gid = request->gid;
  // Applies when the directory is known to pass on its group. Say that group is 50 and the maker
  // is not in it: a file of mode 02755 becomes 0755, while 02745 keeps the bit because its group
  // cannot execute it. A directory of mode 0755 becomes 02755.
  if (auto inherited = nodes_.inheritedGroup(request->nodeid)) {
    gid = *inherited;
    if (type == FSItemType::directory) mode |= S_ISGID;
    else if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && !callerMayHoldGroup(request, gid)) mode &= ~S_ISGID;
  }
  auto attributes = std::make_shared<FSItemSetAttributesRequest>();
  // Keeps the permission, set-ID and sticky bits and drops the file type, which the volume gets
  // separately: 0100644 becomes 0644.
  attributes->setMode(mode & 07777);
  attributes->setUID(request->uid);
  attributes->setGID(gid);
  return attributes;
}

// Answers a creation like a lookup of the new name: takes a reference on the item's node and sends
// its entry. If the item has to wait for a reclaim, lookupName() takes over and answers the same
// request.
void KernelSession::enterCreated(const KernelRequestRef& request, FSItemRef item, FSItemRef directory,
                                 FSFileNameRef name) {
  auto self = shared_from_this();
  // An item still being reclaimed is found again by its name once that is done.
  auto id = nodes_.acquire(item, [self, request, directory, name] { self->lookupName(request, directory, name); });
  if (!id) return;
  if (request->isAnswered()) return releaseNode(*id, 1);
  replyEntry(request, *id, item, {}, name);
}

void KernelSession::mknod(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  fuse_mknod_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  auto name = body.takeString();
  if (!name || name->empty()) return void(replyError(request, EINVAL));
  if (static_cast<std::int64_t>(name->size()) > maximumNameLength_) return void(replyError(request, ENAMETOOLONG));
  FSItemType type = itemType(in.mode);
  // Directories and symbolic links arrive as requests of their own, and a mode with an unknown
  // type gives the volume nothing to create.
  if (type == FSItemType::unknown || type == FSItemType::directory || type == FSItemType::symlink)
    return void(replyError(request, EINVAL));
  FSItemRef directory = nodeItem(request, request->nodeid);
  if (!directory) return;
  auto fileName = FSFileName::withString(*name);
  auto attributes = creationAttributes(request, in.mode, type);
  // For a FIFO, a socket or a regular file the number has no meaning and stays unset.
  if (type == FSItemType::characterDevice || type == FSItemType::blockDevice) attributes->setDeviceNumber(in.rdev);
  auto self = shared_from_this();
  invoke<FSItemRef, FSFileNameRef>(
      [&](Reply<FSItemRef, FSFileNameRef> reply) {
        operations_->createItem(fileName, type, directory, attributes, std::move(reply));
      },
      [self, request, directory, fileName](FSItemRef item, FSFileNameRef, std::optional<Error> error) {
        if (error || !item) return void(self->replyError(request, codeOf(error)));
        self->enterCreated(request, item, directory, fileName);
      });
}

void KernelSession::mkdir(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  fuse_mkdir_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  auto name = body.takeString();
  if (!name || name->empty()) return void(replyError(request, EINVAL));
  if (static_cast<std::int64_t>(name->size()) > maximumNameLength_) return void(replyError(request, ENAMETOOLONG));
  FSItemRef directory = nodeItem(request, request->nodeid);
  if (!directory) return;
  auto fileName = FSFileName::withString(*name);
  // The type is passed explicitly, so a set-group-ID parent hands on its bit as well as its group.
  auto attributes = creationAttributes(request, in.mode, FSItemType::directory);
  auto self = shared_from_this();
  invoke<FSItemRef, FSFileNameRef>(
      [&](Reply<FSItemRef, FSFileNameRef> reply) {
        operations_->createItem(fileName, FSItemType::directory, directory, attributes, std::move(reply));
      },
      [self, request, directory, fileName](FSItemRef item, FSFileNameRef, std::optional<Error> error) {
        if (error || !item) return void(self->replyError(request, codeOf(error)));
        self->enterCreated(request, item, directory, fileName);
      });
}

void KernelSession::symlink(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  auto name = body.takeString();
  // The body carries the new name first and the target second, so the two reads must keep this
  // order. A missing target is refused here, while an empty one is left to the volume. Only the
  // name is held to the length limit, since a target is a path.
  auto target = body.takeString();
  if (!name || name->empty() || !target) return void(replyError(request, EINVAL));
  if (static_cast<std::int64_t>(name->size()) > maximumNameLength_) return void(replyError(request, ENAMETOOLONG));
  FSItemRef directory = nodeItem(request, request->nodeid);
  if (!directory) return;
  auto fileName = FSFileName::withString(*name);
  auto contents = FSFileName::withString(*target);
  auto attributes = creationAttributes(request, 0777, FSItemType::symlink);
  auto self = shared_from_this();
  invoke<FSItemRef, FSFileNameRef>(
      [&](Reply<FSItemRef, FSFileNameRef> reply) {
        operations_->createSymbolicLink(fileName, directory, attributes, contents, std::move(reply));
      },
      [self, request, directory, fileName](FSItemRef item, FSFileNameRef, std::optional<Error> error) {
        if (error || !item) return void(self->replyError(request, codeOf(error)));
        self->enterCreated(request, item, directory, fileName);
      });
}

void KernelSession::link(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  fuse_link_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  auto name = body.takeString();
  if (!name || name->empty()) return void(replyError(request, EINVAL));
  if (static_cast<std::int64_t>(name->size()) > maximumNameLength_) return void(replyError(request, ENAMETOOLONG));
  FSItemRef directory = nodeItem(request, request->nodeid);
  if (!directory) return;
  // The request's own node is the directory of the new name; the file to link is named in the
  // body. Both must still be known, and whichever is not has been answered by nodeItem().
  FSItemRef item = nodeItem(request, in.oldnodeid);
  if (!item) return;
  auto fileName = FSFileName::withString(*name);
  auto self = shared_from_this();
  invoke<FSFileNameRef>(
      [&](Reply<FSFileNameRef> reply) { operations_->createLink(item, fileName, directory, std::move(reply)); },
      [self, request, directory, fileName](FSFileNameRef, std::optional<Error> error) {
        if (error) return void(self->replyError(request, codeOf(error)));
        // The kernel gets the item the volume gives for the new name, with its
        // current attributes: for most volumes the linked one, for some a new one.
        self->resolve(request, directory, fileName,
                      [self, request, fileName](FSItemRef linked, std::uint64_t nodeid,
                                                std::optional<Error> error) {
                        if (error) return void(self->replyError(request, codeOf(error)));
                        // The link was made but the name is already gone again, so there is no
                        // item to build an entry from.
                        if (!linked) return void(self->replyError(request, EIO));
                        if (request->isAnswered()) return self->releaseNode(nodeid, 1);
                        self->replyEntry(request, nodeid, linked, {}, fileName);
                      });
      });
}

// Serves both unlink and rmdir, told apart by the opcode. The item is resolved first because the
// volume removes by item and name, and its reference is kept until the volume has answered.
void KernelSession::remove(const KernelRequestRef& request, Body bytes) {
  RequestBody body(bytes);
  auto name = body.takeString();
  if (!name || name->empty()) return void(replyError(request, EINVAL));
  FSItemRef directory = nodeItem(request, request->nodeid);
  if (!directory) return;
  auto fileName = FSFileName::withString(*name);
  auto self = shared_from_this();
  resolveEntered(request, request->nodeid, directory, fileName,
          [self, request, directory, fileName](FSItemRef item, std::uint64_t nodeid, std::optional<Error> error) {
            if (error) return void(self->replyError(request, error));
            if (!item) return void(self->replyError(request, ENOENT));
            if (request->isAnswered()) return self->releaseNode(nodeid, 1);
            auto removeItem = [self, request, directory, fileName, item, nodeid] {
              // Checked a second time because an rmdir may have waited for holds to close since
              // the first check, and the request may have been answered meanwhile.
              if (request->isAnswered()) return self->releaseNode(nodeid, 1);
              self->invoke<>(
                  [&](Reply<> reply) {
                    self->operations_->removeItem(item, fileName, directory, std::move(reply));
                  },
                  Reply<>([self, request, fileName, nodeid](std::optional<Error> failure) {
                    // Removed or not, the kernel looks the name up anew.
                    self->forgetEntry(request->nodeid, fileName);
                    // An empty error answers success. The note of the name went just before, so a
                    // request the kernel sends after this answer is not resolved to the removed
                    // item.
                    self->replyError(request, failure);
                    self->releaseNode(nodeid, 1);
                  }));
            };
            // A directory is empty but for held files, which nothing leads to once it goes.
            if (request->opcode == FUSE_RMDIR) return self->releaseHolds(nodeid, removeItem);
            removeItem();
          });
}

// Resolves both names, then takes one of three ways: a plain rename to a free name, an exchange
// the caller asked for, or a replacement built from an exchange and a removal. Each way ends in
// `finish`, which answers and gives back the references taken so far.
void KernelSession::rename(const KernelRequestRef& request, Body bytes, bool withFlags) {
  RequestBody body(bytes);
  std::uint64_t newDirectory = 0;
  std::uint32_t flags = 0;
  if (withFlags) {
    fuse_rename2_in in{};
    if (!body.take(in)) return void(replyError(request, EINVAL));
    newDirectory = in.newdir;
    flags = in.flags;
  } else {
    fuse_rename_in in{};
    if (!body.take(in)) return void(replyError(request, EINVAL));
    newDirectory = in.newdir;
  }
  // The old name comes before the new one in the body, after whichever of the two headers was
  // read.
  auto sourceText = body.takeString();
  auto destinationText = body.takeString();
  if (!sourceText || sourceText->empty() || !destinationText || destinationText->empty())
    return void(replyError(request, EINVAL));
  if (static_cast<std::int64_t>(destinationText->size()) > maximumNameLength_)
    return void(replyError(request, ENAMETOOLONG));
  const bool exchange = flags & RENAME_EXCHANGE;
  const bool noReplace = flags & RENAME_NOREPLACE;
  // A whiteout has no item to stand for it; two kinds at once contradict.
  if ((flags & ~(RENAME_EXCHANGE | RENAME_NOREPLACE)) || (exchange && noReplace))
    return void(replyError(request, EINVAL));
  FSItemRef sourceDirectory = nodeItem(request, request->nodeid);
  if (!sourceDirectory) return;
  FSItemRef destinationDirectory = nodeItem(request, newDirectory);
  if (!destinationDirectory) return;
  auto sourceName = FSFileName::withString(*sourceText);
  auto destinationName = FSFileName::withString(*destinationText);
  auto self = shared_from_this();

  // The host holds the two items it resolved until the answer went out; the kernel
  // looks both names up anew.
  auto finish = [self, request, newDirectory, sourceName, destinationName](std::optional<Error> error,
                                                                           std::vector<std::uint64_t> held) {
    // Both notes go before the answer, whatever the outcome, so the next request for either name
    // asks the volume.
    self->forgetEntry(request->nodeid, sourceName);
    self->forgetEntry(newDirectory, destinationName);
    self->replyError(request, error);
    for (auto id : held) self->releaseNode(id, 1);
  };
  auto renameItem = [self](FSItemRef item, FSItemRef from, FSFileNameRef fromName, FSFileNameRef toName, FSItemRef to,
                           FSItemRef over, std::function<void(std::optional<Error>)> done) {
    // A null `over` is a rename to a free name; with an item there the volume swaps the two names
    // and removes nothing.
    self->invoke<FSFileNameRef>(
        [&](Reply<FSFileNameRef> reply) {
          self->operations_->renameItem(item, from, fromName, toName, to, over, std::move(reply));
        },
        [done](FSFileNameRef, std::optional<Error> error) { done(std::move(error)); });
  };

  resolveEntered(request, request->nodeid, sourceDirectory, sourceName,
                 [=](FSItemRef item, std::uint64_t itemID, std::optional<Error> error) {
    if (error) return finish(error, {});
    if (!item) return finish(fs_errorForPOSIXError(ENOENT), {});
    // The destination is asked of the volume directly, without using a noted entry, since what
    // stands there now decides between renaming and replacing.
    self->resolve(request, destinationDirectory, destinationName,
                  [=](FSItemRef over, std::uint64_t overID, std::optional<Error> error) {
                    std::vector<std::uint64_t> held{itemID};
                    // A free destination comes with node 0 and no reference, so there is nothing
                    // to release for it.
                    if (over) held.push_back(overID);
                    if (error) return finish(error, held);
                    if (request->isAnswered()) return finish(std::nullopt, held);
                    if (noReplace && over) return finish(fs_errorForPOSIXError(EEXIST), held);
                    if (exchange && !over) return finish(fs_errorForPOSIXError(ENOENT), held);
                    if (!over || exchange) {
                      // With an item at the destination the volume exchanges the two names.
                      return renameItem(item, sourceDirectory, sourceName, destinationName, destinationDirectory, over,
                                        [=](std::optional<Error> error) {
                                          if (!error) {
                                            // The table learns the new directories only after the
                                            // volume succeeded. In an exchange the other item
                                            // moves the opposite way, into the source directory.
                                            self->nodes_.moved(itemID, newDirectory);
                                            if (over) self->nodes_.moved(overID, request->nodeid);
                                          }
                                          finish(error, held);
                                        });
                    }
                    // Two names of one item: nothing to do.
                    if (over == item) return finish(std::nullopt, held);
                    // Different items may still be two links of one file. Replacing one by the
                    // other must then succeed and change nothing, whereas going on would remove a
                    // link. The attributes read for this are reused below to decide on a hold.
                    self->sameFile(over, item, [=](bool same, std::shared_ptr<FSItemAttributes> overAttributes) {
                      if (same) return finish(std::nullopt, held);
                      // Replacing: exchange, then remove what now holds the source name, so
                      // the destination name is never missing; undo the exchange if that fails
                      // (a directory that is not empty).
                      renameItem(
                          item, sourceDirectory, sourceName, destinationName, destinationDirectory, over,
                          [=](std::optional<Error> error) {
                            if (error && cannotExchange(*error)) {
                              // A file system without exchanges: the item at the destination
                              // goes first, then the rename takes the free name.
                              return self->invoke<>(
                                  [&](Reply<> reply) {
                                    self->operations_->removeItem(over, destinationName, destinationDirectory,
                                                                  std::move(reply));
                                  },
                                  Reply<>([=](std::optional<Error> removal) {
                                    // The destination could not be removed, for instance a
                                    // directory with entries in it, so the source keeps its name
                                    // and the removal's error is the answer.
                                    if (removal) return finish(removal, held);
                                    renameItem(item, sourceDirectory, sourceName, destinationName,
                                               destinationDirectory, nullptr, [=](std::optional<Error> error) {
                                                 if (error) {
                                                   log().error("A rename failed after the item it replaces was "
                                                               "removed: {}",
                                                               error->description());
                                                 } else {
                                                   self->nodes_.moved(itemID, newDirectory);
                                                 }
                                                 finish(error, held);
                                               });
                                  }));
                            }
                            if (error) return finish(error, held);
                            // Runs after the exchange. With X at "a" and Y at "b", renaming "a" to
                            // "b" leaves Y at "a" and X at "b", so the replaced item is now
                            // removed under the source name, in the source directory.
                            auto remove = [=] {
                              self->invoke<>(
                                  [&](Reply<> reply) {
                                    self->operations_->removeItem(over, sourceName, sourceDirectory, std::move(reply));
                                  },
                                  Reply<>([=](std::optional<Error> removal) {
                                    if (!removal) {
                                      // Recorded only once the removal succeeded, because a failed
                                      // one swaps the names back and the item ends up where it
                                      // was.
                                      self->nodes_.moved(itemID, newDirectory);
                                      return finish(std::nullopt, held);
                                    }
                                    // The same exchange seen from the other side: the replaced
                                    // item goes from the source name back to the destination and
                                    // the moved item returns to its old name. The caller gets the
                                    // removal's error, even if this step fails too.
                                    renameItem(over, sourceDirectory, sourceName, destinationName, destinationDirectory,
                                               item, [=](std::optional<Error> undo) {
                                                 if (undo)
                                                   log().error("Could not undo the exchange of a failed rename: {}",
                                                               undo->description());
                                                 finish(removal, held);
                                               });
                                  }));
                            };
                            // Stays without valid fields when the attributes could not be read.
                            // Neither type test then matches, and the item is removed without a
                            // hold.
                            FSItemAttributes::Values replaced;
                            if (overAttributes) replaced = overAttributes->snapshot();
                            auto isA = [&](FSItemType type) {
                              return replaced.isValid(FSItemAttribute::type) && replaced.type == type;
                            };
                            // A replaced directory is empty but for held files, which nothing leads to now.
                            if (isA(FSItemType::directory)) return self->releaseHolds(overID, remove);
                            // A file with other names stays reachable by them.
                            bool oneName =
                                !replaced.isValid(FSItemAttribute::linkCount) || replaced.linkCount < 2;
                            // Devices, links and other special items need no hold, and neither
                            // does a file with further names. A missing link count is taken as one
                            // name, so such a file is held.
                            if (!isA(FSItemType::file) || !oneName) return remove();
                            std::uint64_t number = replaced.isValid(FSItemAttribute::fileID) ? replaced.fileID : 0;
                            // The directory given is the source one, where the exchange has just
                            // put the replaced file. The removal runs after the hold is in place
                            // or has failed, so a volume that cannot open the file still completes
                            // the rename.
                            self->holdReplaced(over, overID, request->nodeid, number, remove);
                          });
                    });
                  });
  });
}

// Compares file numbers, reading `linked` first and `other` only if the first has several names.
// `done` gets the attributes of `linked` in both cases, to spare the caller another read.
void KernelSession::sameFile(FSItemRef linked, FSItemRef other,
                             std::function<void(bool, std::shared_ptr<FSItemAttributes>)> done) {
  auto self = shared_from_this();
  // The file number of a non-directory with several names, else nothing.
  auto linkedNumber = [](const std::shared_ptr<FSItemAttributes>& attributes) -> std::optional<std::uint64_t> {
    if (!attributes) return std::nullopt;
    auto values = attributes->snapshot();
    // Without a number or a link count nothing can be proved, and a file with one name cannot have
    // a second item. Directories are ruled out because their counts do not mean further names.
    if (!values.isValid(FSItemAttribute::fileID) || !values.isValid(FSItemAttribute::linkCount) ||
        values.linkCount < 2 || (values.isValid(FSItemAttribute::type) && values.type == FSItemType::directory))
      return std::nullopt;
    return values.fileID;
  };
  invoke<std::shared_ptr<FSItemAttributes>>(
      [&](Reply<std::shared_ptr<FSItemAttributes>> reply) {
        operations_->getAttributes(allAttributes(), linked, std::move(reply));
      },
      [self, other, done, linkedNumber](std::shared_ptr<FSItemAttributes> attributes, std::optional<Error> error) {
        if (error) attributes = nullptr;
        auto number = linkedNumber(attributes);
        // Most replaced files have one name: they are asked nothing more.
        if (!number) return done(false, attributes);
        self->invoke<std::shared_ptr<FSItemAttributes>>(
            [&](Reply<std::shared_ptr<FSItemAttributes>> reply) {
              self->operations_->getAttributes(allAttributes(), other, std::move(reply));
            },
            [done, number, linkedNumber, linkedAttributes = attributes](std::shared_ptr<FSItemAttributes> attributes,
                                                                        std::optional<Error> error) {
              // `number` holds a value here, so an `other` that yields nothing compares unequal. A
              // failed read therefore counts as a different file.
              done(!error && linkedNumber(attributes) == number, linkedAttributes);
            });
      });
}

} // namespace fskit::kernel
