// The volume's operations against a scripted FUSE peer: the requests each
// sends (opcode, node, body) and what it makes of the answers.
#include "VolumeFixture.h"

#include "ZVFSModule/ItemFileHandle.h"
#include "ZVFSModule/ItemStore.h"

#include "fskit/CollectingEntryPacker.h"
#include "fskit/Error.h"
#include "fskit/FSItemSetAttributesRequest.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace ZVFSModule::testing {
namespace {

using Bytes = std::vector<std::byte>;
using Handler = std::function<void(Peer&, const Received&)>;
// Upper bound for a wait in sent(). A request that does not come in this time is reported as a
// test failure instead of hanging the run.
constexpr auto kWait = std::chrono::seconds(20);
// 1 << 20 = 1048576 bytes, the largest READ or WRITE chunk the tests below expect of the module.
constexpr std::uint32_t kMiB = 1u << 20;

// Copies the record's memory as it stands, padding included, which is also how the records travel
// over a FUSE connection. T must be trivially copyable.
template <class T> Bytes recordBytes(const T& record) {
  Bytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &record, sizeof(T));
  return bytes;
}
// The length comes from the view, so zero bytes inside the text are kept and no terminator is
// added; nameBytes() adds one for the names of a request.
Bytes textBytes(std::string_view text) {
  auto span = std::as_bytes(std::span(text.data(), text.size()));
  return Bytes(span.begin(), span.end());
}
// Takes the left side by value, so a chain such as a + b + c grows one temporary and leaves the
// named operands unchanged.
Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Value-initialised, so whatever is not set here, such as owner, group and times, is zero. Tests
// that depend on an owner set it afterwards.
fuse_attr attr(std::uint64_t ino, std::uint32_t mode, std::uint64_t size = 0) {
  fuse_attr value{};
  value.ino = ino;
  value.mode = mode;
  value.size = size;
  value.nlink = 1;
  return value;
}
// Uses the node id as inode number too, and leaves entry_valid and attr_valid at 0, so the module
// may keep nothing of this answer. Tests about kept entries set the two times themselves, and
// entryWithInode() tells the two numbers apart.
fuse_entry_out entry(std::uint64_t node, std::uint32_t mode) {
  fuse_entry_out out{};
  out.nodeid = node;
  out.attr = attr(node, mode);
  return out;
}
// attr_valid stays 0 here as well: attributes sent with this record must be asked for again at the
// next read unless the test sets a time.
fuse_attr_out attrOut(std::uint64_t ino, std::uint32_t mode, std::uint64_t size = 0) {
  fuse_attr_out out{};
  out.attr = attr(ino, mode, size);
  return out;
}
// One directory record, padded to a multiple of 8.
Bytes dirent(std::uint64_t ino, std::uint64_t off, std::uint32_t type, std::string_view name) {
  // namelen holds the unpadded length, while the record is filled up with zero bytes afterwards.
  // For "a" the 24-byte header and one name byte make 25 bytes, padded to 32; a reader finds the
  // next record by the padded size and the name by namelen.
  fuse_dirent record{ino, off, static_cast<std::uint32_t>(name.size()), type};
  Bytes bytes = recordBytes(record) + textBytes(name);
  bytes.resize(FUSE_DIRENT_SIZE(name.size()));
  return bytes;
}
// Cuts an answer short in the middle of a record. resize() would also lengthen it with zero bytes,
// so pass a size below the current one.
Bytes truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}
// The name bytes of a request body, the terminator included.
Bytes nameBytes(std::string_view name) { return textBytes(name) + Bytes{std::byte{0}}; }

fskit::Error posix(int code) { return fskit::fs_errorForPOSIXError(code); }

// An item of a class the module did not make.
class ForeignItem final : public fskit::FSItem {};

// Fixture that plays the file system. The peer hands each request to answer(), which records it
// and then replies from a table of handlers by opcode. A test fills the table with on() and its
// short forms, calls the host, and compares what sent() or opcodes() return. Requests are counted
// from a baseline, so loading the volume and preparing items do not show up in a test's
// expectations.
class ScriptedOperations : public VolumeFixture {
protected:
  // Plain INIT answer: no flags, and a max_write of 0. Derived fixtures that need another answer
  // replace this and call loadWith() themselves, since the answer is given once, while loading.
  void SetUp() override { loadWith(0); }

  // Loads the volume; the INIT answer carries `initFlags` and `maxWrite`.
  void loadWith(std::uint32_t initFlags, std::uint32_t maxWrite = 0) {
    // answer() reads both fields without the lock, so they have to be set before the peer starts
    // to serve.
    initFlags_ = initFlags;
    maxWrite_ = maxWrite;
    // The peer has to be serving before the module gets its end of the socket, because loading the
    // volume depends on the INIT answer.
    peer_.serve([this](Peer& peer, const Received& request) { answer(peer, request); });
    load(peer_.takeModuleSocket().release());
    // INIT and whatever else loading sent lie before the baseline from here on. The lock is needed
    // because answer() appends to the same vector while the peer serves.
    std::lock_guard guard(lock_);
    baseline_ = received_.size();
  }

  // Deactivation comes first, while the peer still serves and can answer the DESTROY. With the
  // peer stopped first there would be nobody to reply.
  void TearDown() override {
    deactivate();
    peer_.stop();
  }

  // How the peer answers an opcode from now on.
  void on(std::uint32_t opcode, Handler handler) {
    // Replacing a handler affects requests that arrive later. One that is being answered runs on
    // its own copy, taken under this lock.
    std::lock_guard guard(lock_);
    handlers_[opcode] = std::move(handler);
  }
  // `error` is a positive errno value; a FUSE reply carries it negated, so the sign is turned here
  // and callers pass plain EIO or ENOENT.
  void onError(std::uint32_t opcode, int error) {
    on(opcode, [error](Peer& peer, const Received& request) { peer.reply(request.header.unique, -error); });
  }
  // The record is copied into the handler and sent for every request of the opcode, whatever node
  // or name it asks about. Tests that work on several nodes register again before each step or use
  // on() with a handler that reads the request.
  template <class T> void onRecord(std::uint32_t opcode, T record) {
    on(opcode, [record](Peer& peer, const Received& request) { peer.replyRecord(request.header.unique, record); });
  }
  // The same body answers every request. For READDIR this means the same records at any offset,
  // with no end of directory, so tests that need an end answer by the offset in a handler of their
  // own.
  void onBytes(std::uint32_t opcode, Bytes body) {
    on(opcode, [body](Peer& peer, const Received& request) { peer.reply(request.header.unique, 0, body); });
  }
  // Success without a body, as for UNLINK, RENAME or RELEASE, whose answer is the error code
  // alone.
  void onEmpty(std::uint32_t opcode) { onBytes(opcode, {}); }

  // The requests since the volume was loaded (once at least `count` arrived).
  std::vector<Received> sent(std::size_t count = 0) {
    // Returns a copy, so the caller can look at it without the lock while the peer goes on
    // recording. With the default count of 0 it does not wait, which is enough for requests that
    // were answered before the host call returned. FORGET has no answer and may arrive after the
    // call, so tests that expect one pass the number to wait for.
    std::unique_lock guard(lock_);
    // The subtraction cannot wrap: received_ only grows, and baseline_ is always taken from its
    // size. A timeout is recorded as a failure, and what has arrived by then is still returned.
    if (!arrived_.wait_for(guard, kWait, [&] { return received_.size() - baseline_ >= count; }))
      ADD_FAILURE() << "waited in vain for " << count << " requests";
    return {received_.begin() + static_cast<std::ptrdiff_t>(baseline_), received_.end()};
  }
  // Same waiting rule as sent(), reduced to the opcodes in their order of arrival, for comparing a
  // whole sequence at once.
  std::vector<std::uint32_t> opcodes(std::size_t count = 0) {
    std::vector<std::uint32_t> codes;
    for (const auto& request : sent(count)) codes.push_back(request.header.opcode);
    return codes;
  }
  // Moves the baseline without erasing anything. A FORGET that is still on its way arrives behind
  // the new baseline and would count for the next step, so wait for it with sent(n) first where
  // one is due.
  void forgetSent() {
    std::lock_guard guard(lock_);
    baseline_ = received_.size();
  }

  // An item the store holds under node `node` with type bits `mode`, found by LOOKUP of `text` in the root.
  fskit::FSItemRef lookedUp(std::string_view text, std::uint64_t node, std::uint32_t mode) {
    // This LOOKUP answer stays registered after the call. A later lookup in the same test gets
    // this node again unless the test registers another answer.
    onRecord(FUSE_LOOKUP, entry(node, mode));
    auto outcome = host().lookupItem(fsVolume(), name(text), root());
    EXPECT_TRUE(outcome.ok()) << outcome.error->description();
    // Drops the LOOKUP from the record, so that a test sees only the requests of the step it is
    // about.
    forgetSent();
    return outcome.value();
  }
  // The same, opened with `modes`; the OPEN answer gives handle `fh`.
  fskit::FSItemRef opened(std::string_view text, std::uint64_t node, std::uint32_t mode, std::uint64_t fh,
                          fskit::FSVolumeOpenModes modes = fskit::FSVolumeOpenMode::read) {
    // Looks the item up first, which registers a LOOKUP answer, and then an OPEN or OPENDIR
    // answer. Both stay in place for the rest of the test.
    auto item = lookedUp(text, node, mode);
    fuse_open_out out{};
    out.fh = fh;
    // The mode's type bits choose the opcode: the module opens directories with OPENDIR, and an
    // answer registered for the wrong opcode would leave the request at ENOSYS.
    onRecord(S_ISDIR(mode) ? FUSE_OPENDIR : FUSE_OPEN, out);
    auto outcome = host().openItem(fsVolume(), item, modes);
    EXPECT_TRUE(outcome.ok()) << outcome.error->description();
    forgetSent();
    return item;
  }

  Peer peer_;

private:
  // Called by the peer for every request. It records first and replies afterwards, so once a host
  // call has had its answer, the request behind it is already visible to sent().
  void answer(Peer& peer, const Received& request) {
    Handler handler;
    {
      // The handler is copied out in this block and run after it. A handler may block or wait for
      // another request, and the test must still be able to call on() and sent() meanwhile.
      std::lock_guard guard(lock_);
      received_.push_back(request);
      arrived_.notify_all();
      auto found = handlers_.find(request.header.opcode);
      if (found != handlers_.end()) handler = found->second;
    }
    std::uint64_t unique = request.header.unique;
    // The opcodes of the connection itself are answered here and leave. A handler registered for
    // one of them with on() is not run, although the request is recorded like any other.
    switch (request.header.opcode) {
    case FUSE_INIT: {
      // Announces protocol version 7.19. The flags and max_write are the two values a test can
      // choose through loadWith().
      fuse_init_out out{};
      out.major = 7;
      out.minor = 19;
      out.flags = initFlags_;
      out.max_write = maxWrite_;
      peer.replyRecord(unique, out);
      return;
    }
    case FUSE_STATFS: peer.replyRecord(unique, fuse_statfs_out{}); return;
    case FUSE_DESTROY: peer.reply(unique, 0); return;
    // FORGET has no reply in the FUSE protocol; anything sent here would be a reply nobody asked
    // for.
    case FUSE_FORGET: return;
    default: break;
    }
    // An opcode without a handler is answered with ENOSYS, as by a file system that does not
    // implement it, so a request a test did not foresee fails instead of waiting for ever.
    if (handler) handler(peer, request);
    else peer.reply(unique, -ENOSYS);
  }

  // Flags for the INIT answer, fixed before the peer serves; see loadWith().
  std::uint32_t initFlags_ = 0;
  std::uint32_t maxWrite_ = 0;
  // Guards received_, baseline_ and handlers_, which the test body and the serving peer both use.
  std::mutex lock_;
  // Notified for each recorded request, with lock_ held; sent() waits on it.
  std::condition_variable arrived_;
  // Everything since the connection began, INIT included. Entries are appended and not removed,
  // which keeps baseline_ a valid index.
  std::vector<Received> received_;
  // Index into received_ of the first request that counts for the current step.
  std::size_t baseline_ = 0;
  std::map<std::uint32_t, Handler> handlers_;
};

// ---- Frame ---------------------------------------------------------------------

TEST_F(ScriptedOperations, ItemsOfAnotherClassAreRefusedWithoutARequest) {
  // Converts to an item reference like any other but is not the module's own class, so each
  // operation has to notice this before it builds a request. Most answer EIO; listing and removing
  // answer ENOENT.
  auto foreign = std::make_shared<ForeignItem>();
  EXPECT_EQ(*host().lookupItem(fsVolume(), name("a"), foreign).error, posix(EIO));
  EXPECT_EQ(*host().getAttributes(fsVolume(), foreign).error, posix(EIO));
  EXPECT_EQ(*host().setAttributes(fsVolume(), foreign, std::make_shared<fskit::FSItemSetAttributesRequest>()).error,
            posix(EIO));
  EXPECT_EQ(*host().readSymbolicLink(fsVolume(), foreign).error, posix(EIO));
  EXPECT_EQ(*host().reclaimItem(fsVolume(), foreign).error, posix(EIO));
  EXPECT_EQ(*host().enumerateDirectory(fsVolume(), foreign, 0, 0, nullptr,
                                       std::make_shared<fskit::CollectingEntryPacker>())
                 .error,
            posix(ENOENT));
  EXPECT_EQ(*host().removeItem(fsVolume(), foreign, name("a"), root()).error, posix(ENOENT));
  EXPECT_EQ(*host().renameItem(fsVolume(), foreign, root(), name("a"), name("b"), root()).error, posix(EIO));
  EXPECT_EQ(*host().createLink(fsVolume(), foreign, name("a"), root()).error, posix(EIO));
  EXPECT_EQ(*host().checkAccess(fsVolume(), foreign, fskit::FSAccess::readData).error, posix(EIO));
  EXPECT_EQ(*host().openItem(fsVolume(), foreign, fskit::FSVolumeOpenMode::read).error, posix(EIO));
  EXPECT_EQ(*host().xattrs(fsVolume(), foreign).error, posix(EIO));
  // Nothing was sent since loading, so none of the refusals above depends on the file system's
  // answer.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(host().extraReplies(), 0u);
}

// Uses an item and a root that the module made itself, so ENXIO can only come from the missing
// connection and not from the class check, which answers EIO.
TEST_F(ScriptedOperations, AfterDeactivationEveryOperationAnswersENXIOWithoutARequest) {
  auto file = lookedUp("f", 5, S_IFREG | 0644);
  deactivate();
  // Deactivation sends requests of its own, such as DESTROY; they are left out so that the empty
  // record at the end speaks for the five calls alone.
  forgetSent();
  EXPECT_EQ(*host().lookupItem(fsVolume(), name("a"), root()).error, posix(ENXIO));
  EXPECT_EQ(*host().getAttributes(fsVolume(), file).error, posix(ENXIO));
  EXPECT_EQ(*host().createItem(fsVolume(), name("n"), fskit::FSItemType::file, root(), nullptr).error, posix(ENXIO));
  EXPECT_EQ(*host().openItem(fsVolume(), file, fskit::FSVolumeOpenMode::read).error, posix(ENXIO));
  EXPECT_EQ(*host().xattrs(fsVolume(), file).error, posix(ENXIO));
  EXPECT_TRUE(sent().empty());
}

TEST_F(ScriptedOperations, OperationsOnDifferentItemsOverlap) {
  auto first = lookedUp("a", 3, S_IFDIR | 0755);
  auto second = lookedUp("b", 4, S_IFDIR | 0755);
  // Each lookup is answered only once both are waiting: one at a time would never end.
  struct Waiting {
    std::mutex lock;
    std::vector<Received> requests;
  };
  // Shared with the handler by value, because the handler stays in the fixture's table after this
  // body has ended.
  auto waiting = std::make_shared<Waiting>();
  // The first request is only stored and the handler returns, which lets the peer read the second.
  // That one then answers both by their unique numbers.
  on(FUSE_LOOKUP, [waiting](Peer& peer, const Received& request) {
    std::lock_guard guard(waiting->lock);
    waiting->requests.push_back(request);
    if (waiting->requests.size() < 2) return;
    for (const auto& held : waiting->requests)
      peer.replyRecord(held.header.unique, entry(held.header.nodeid + 10, S_IFREG));
  });
  fskit::Outcome<fskit::FSItemRef, fskit::FSFileNameRef> inFirst;
  // A host call blocks until it is answered, so the two lookups need two threads. inFirst is read
  // after the join only.
  std::thread other([&] { inFirst = host().lookupItem(fsVolume(), name("x"), first); });
  auto inSecond = host().lookupItem(fsVolume(), name("x"), second);
  other.join();
  ASSERT_TRUE(inFirst.ok() && inSecond.ok());
  // An item's identifier is its node id plus one. Directory 3 is answered with node 3 + 10 = 13,
  // which gives 14; directory 4 gives node 14 and identifier 15.
  EXPECT_EQ(item(inFirst.value<0>())->identifier(), 14u);
  EXPECT_EQ(item(inSecond.value<0>())->identifier(), 15u);
}

// ---- Lookup, attributes, reclaim -----------------------------------------------

TEST_F(ScriptedOperations, LookupSendsTheNameAndCountsEveryLookupOfOneItem) {
  // Both lookups below are answered with node 5 although the names differ, as for two hard links.
  // The store must return one item and count two lookups.
  onRecord(FUSE_LOOKUP, entry(5, S_IFREG | 0644));
  // The byte 0xFF cannot occur in valid UTF-8; the name has to reach the file system byte for byte
  // all the same.
  auto first = host().lookupItem(fsVolume(), name("f\xff"), root());
  ASSERT_TRUE(first.ok());
  onRecord(FUSE_LOOKUP, entry(5, S_IFDIR | 0700));
  auto second = host().lookupItem(fsVolume(), name("g"), root());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value<0>(), second.value<0>());
  auto found = item(first.value<0>());
  EXPECT_EQ(found->identifier(), 6u);
  // The store is keyed by the identifier, so node 5 is asked for as 6.
  EXPECT_EQ(volume().itemStore().lookups(6), 2);
  // The second answer does not change what the first set.
  EXPECT_EQ(found->attributes()->type(), fskit::FSItemType::file);

  auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header.opcode, FUSE_LOOKUP);
  EXPECT_EQ(requests[0].header.nodeid, 1u);
  // All three are unsigned, and the zero sum stands for a request that names no calling user,
  // group or process.
  EXPECT_EQ(requests[0].header.uid + requests[0].header.gid + requests[0].header.pid, 0u);
  EXPECT_EQ(requests[0].body, nameBytes("f\xff"));

  // Reclaim gives all lookups back in one FORGET; a later lookup makes a new item.
  ASSERT_TRUE(host().reclaimItem(fsVolume(), first.value<0>()).ok());
  // The two LOOKUPs are at 0 and 1 and the FORGET at 2. It is waited for because reclaiming does
  // not get an answer from the file system to wait on.
  auto forget = sent(3)[2];
  EXPECT_EQ(forget.header.opcode, FUSE_FORGET);
  EXPECT_EQ(forget.header.nodeid, 5u);
  EXPECT_EQ(forget.record<fuse_forget_in>().nlookup, 2u);
  // The test still holds a reference, so the object outlives its place in the store; its state
  // tells that it may not be used as a live item again.
  EXPECT_EQ(found->state(), Item::State::reclaimed);
  auto again = host().lookupItem(fsVolume(), name("g"), root());
  EXPECT_NE(again.value<0>(), first.value<0>());
  // The count starts anew with the new item: one lookup, not three.
  EXPECT_EQ(volume().itemStore().lookups(6), 1);
}

TEST_F(ScriptedOperations, LookupFailuresLeaveTheStoreAlone) {
  // One failing answer per row, with the error FSKit must see and whether a FORGET has to follow.
  struct Case {
    const char* what;
    Handler answer;
    fskit::Error error;
    // True where the answer names a node: the file system has counted a lookup for it, and the
    // module must give that back even though it refuses the entry. An error or an entry with node
    // 0 counts nothing.
    bool forgets;
  };
  std::vector<Case> cases{
      {"ENOENT", [](Peer& p, const Received& r) { p.reply(r.header.unique, -ENOENT); }, posix(ENOENT), false},
      {"negative entry", [](Peer& p, const Received& r) { p.replyRecord(r.header.unique, entry(0, 0)); },
       posix(ENOENT), false},
      {"unknown node", [](Peer& p, const Received& r) { p.replyRecord(r.header.unique, entry(0xFFFFFFFF, S_IFREG)); },
       posix(EIO), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forgetSent();
    on(FUSE_LOOKUP, c.answer);
    auto outcome = host().lookupItem(fsVolume(), name("x"), root());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(*outcome.error, c.error);
    // The FORGET comes after the LOOKUP in the record, at index 1, and gives back exactly the one
    // lookup.
    if (c.forgets) {
      auto forget = sent(2)[1];
      EXPECT_EQ(forget.header.opcode, FUSE_FORGET);
      EXPECT_EQ(forget.header.nodeid, 0xFFFFFFFFu);
      EXPECT_EQ(forget.record<fuse_forget_in>().nlookup, 1u);
    }
  }
  // These are the identifiers a refused answer could have got: node 0 plus one is 1, and
  // 0xFFFFFFFF plus one wraps to 0 in 32 bits. Neither may have a count.
  EXPECT_EQ(volume().itemStore().lookups(0), 0);
  EXPECT_EQ(volume().itemStore().lookups(1), 0);
}

TEST_F(ScriptedOperations, AttributeReadsAndChangesCarryTheOpenHandle) {
  // Opened for reading and writing, so the handle is fit for the resize below too and all three
  // requests can carry it.
  auto file = opened("f", 7, S_IFREG | 0644, 0xABC, fskit::FSVolumeOpenMode::read | fskit::FSVolumeOpenMode::write);
  onRecord(FUSE_GETATTR, attrOut(7, S_IFREG | 0600, 42));
  auto read = host().getAttributes(fsVolume(), file);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value()->size(), 42u);
  EXPECT_EQ(read.value()->mode(), 0600u);
  // No caching: a second read asks again.
  ASSERT_TRUE(host().getAttributes(fsVolume(), file).ok());

  // One request object with two changes. The reply to the single SETATTR also supplies the
  // returned attributes, which is why its size is 9 and not the 42 read before.
  auto change = std::make_shared<fskit::FSItemSetAttributesRequest>();
  change->setSize(9);
  change->setMode(0640);
  onRecord(FUSE_SETATTR, attrOut(7, S_IFREG | 0640, 9));
  auto changed = host().setAttributes(fsVolume(), file, change);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed.value()->size(), 9u);
  // Marks the attributes that were taken up, so the caller can tell which parts of its request had
  // an effect.
  EXPECT_TRUE(change->wasAttributeConsumed(fskit::FSItemAttribute::size | fskit::FSItemAttribute::mode));

  auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(requests[i].header.opcode, FUSE_GETATTR);
    EXPECT_EQ(requests[i].header.nodeid, 7u);
    EXPECT_EQ(requests[i].record<fuse_getattr_in>().getattr_flags, 0u);
    EXPECT_EQ(requests[i].record<fuse_getattr_in>().fh, 0xABCu);
  }
  auto setattr = requests[2].record<fuse_setattr_in>();
  EXPECT_EQ(requests[2].body.size(), 128u);
  // Exactly the asked fields plus the handle bit. A further bit would make the file system apply a
  // zero from an unset field.
  EXPECT_EQ(setattr.valid, FATTR_FH | FATTR_SIZE | FATTR_MODE);
  EXPECT_EQ(setattr.fh, 0xABCu);
  EXPECT_EQ(setattr.size, 9u);

  // A failed change leaves the attributes as they were.
  onError(FUSE_SETATTR, EPERM);
  EXPECT_EQ(*host().setAttributes(fsVolume(), file, change).error, posix(EPERM));
  EXPECT_EQ(item(file)->attributes()->size(), 9u);
}

// A change carries the open handle only where the handle can serve it: never a
// directory's, and a resize never through a handle opened for reading.
TEST_F(ScriptedOperations, AttributeChangesCarryOnlyAHandleFitForTheChange) {
  // Opened with the default mode, reading only. The handle numbers of the two items differ, so a
  // handle sent for the wrong item would be seen.
  auto reading = opened("r", 7, S_IFREG | 0644, 0xA1);
  auto directory = opened("d", 8, S_IFDIR | 0755, 0xD1);
  // `resize` chooses between a size and a mode change; `handle` says whether SETATTR must carry
  // the item's handle.
  struct Case {
    const char* what;
    fskit::FSItemRef item;
    bool resize;
    bool handle;
  };
  const std::vector<Case> cases{
      {"mode of a file open for reading", reading, false, true},
      {"size of a file open for reading", reading, true, false},
      {"mode of an open directory", directory, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forgetSent();
    auto change = std::make_shared<fskit::FSItemSetAttributesRequest>();
    if (c.resize) change->setSize(3);
    else change->setMode(0600);
    // Answers with the node id of the request, so one handler serves both items.
    on(FUSE_SETATTR, [](Peer& peer, const Received& request) {
      peer.replyRecord(request.header.unique, attrOut(request.header.nodeid, S_IFREG | 0600));
    });
    ASSERT_TRUE(host().setAttributes(fsVolume(), c.item, change).ok());
    auto setattr = sent(1).at(0).record<fuse_setattr_in>();
    EXPECT_EQ((setattr.valid & FATTR_FH) != 0, c.handle);
    // The handle 0xA1 belongs to the file, the only row that expects one. Without FATTR_FH the
    // field must be 0 and not a left-over number.
    EXPECT_EQ(setattr.fh, c.handle ? 0xA1u : 0u);
  }
}

TEST_F(ScriptedOperations, TheAttributeReadAfterALookupIsAnsweredFromTheEntryOnceWhileItHolds) {
  // The sizes tell the sources apart: 99 comes from GETATTR, 11 from the LOOKUP's entry.
  onRecord(FUSE_GETATTR, attrOut(5, S_IFREG | 0644, 99));
  // `validSeconds` goes into the entry's attr_valid. With 30 the first read gives 11 without a
  // request; with 0 the entry may not be used at all, so both reads ask and give 99.
  struct Case {
    const char* what;
    std::uint64_t validSeconds;
    std::vector<std::uint32_t> requests; // after the LOOKUP: the two attribute reads
    std::uint64_t firstSize;
  };
  const Case cases[] = {
      {"valid for a while", 30, {FUSE_GETATTR}, 11},
      {"not to be kept", 0, {FUSE_GETATTR, FUSE_GETATTR}, 99},
  };
  // Incremented before use, so the rows work on nodes 6 and 7. With one node for both, the second
  // row would meet the item, and the state, the first one left.
  std::uint64_t node = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fuse_entry_out answer = entry(++node, S_IFREG | 0644);
    answer.attr.size = 11;
    answer.attr_valid = c.validSeconds;
    onRecord(FUSE_LOOKUP, answer);
    auto found = host().lookupItem(fsVolume(), name("e" + std::to_string(node)), root());
    ASSERT_TRUE(found.ok());
    forgetSent();
    auto first = host().getAttributes(fsVolume(), found.value());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value()->size(), c.firstSize);
    // Kept for one read only: the next asks the file system again.
    auto second = host().getAttributes(fsVolume(), found.value());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value()->size(), 99u);
    // The number of GETATTRs is the real proof: one for the row that keeps the attributes, two for
    // the other.
    EXPECT_EQ(opcodes(), c.requests);
  }
}

// Both refusals must leave the counts and the connection as they were. Node 8 is identifier 9,
// whose single lookup is still there after the first refusal, so a later reclaim can give it back.
TEST_F(ScriptedOperations, ReclaimRefusesOpenItemsAndItemsTheStoreDoesNotHold) {
  auto file = opened("f", 8, S_IFREG | 0644, 1);
  auto refused = host().reclaimItem(fsVolume(), file);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::error,
                            "Reclaim item " + item(file)->debugDescription() + " with open file handle"));
  EXPECT_EQ(volume().itemStore().lookups(9), 1);

  auto other = lookedUp("g", 10, S_IFREG | 0644);
  ASSERT_TRUE(host().reclaimItem(fsVolume(), other).ok());
  // Waits for the FORGET of the successful reclaim before the baseline moves. Arriving later, it
  // would look like a request of the second reclaim, which must send nothing.
  sent(1);
  forgetSent();
  auto twice = host().reclaimItem(fsVolume(), other);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::error,
                            "Item " + item(other)->debugDescription() + " not found in store"));
  EXPECT_TRUE(sent().empty());
}

TEST_F(ScriptedOperations, ReadingASymbolicLinkKeepsEveryByte) {
  // Three targets: a plain one, one that ends in a zero byte, and an empty one. The reply's length
  // alone decides where the target ends, so nothing is trimmed and empty is no error.
  auto link = lookedUp("l", 11, S_IFLNK | 0777);
  for (const Bytes& payload : {textBytes("abc"), textBytes(std::string_view("ab\0", 3)), Bytes{}}) {
    onBytes(FUSE_READLINK, payload);
    auto outcome = host().readSymbolicLink(fsVolume(), link);
    ASSERT_TRUE(outcome.ok());
    auto contents = outcome.value()->data().bytes();
    EXPECT_EQ(Bytes(contents.begin(), contents.end()), payload);
  }
  EXPECT_EQ(sent()[0].header.nodeid, 11u);
  EXPECT_TRUE(sent()[0].body.empty());
}

// ---- Directory enumeration -----------------------------------------------------

// A peer whose inode numbers are not its node ids, as file systems report them.
fuse_entry_out entryWithInode(std::uint64_t node, std::uint64_t ino, std::uint32_t mode, std::uint64_t size = 0) {
  // Requests name the node id, while listings and attributes show attr.ino. Keeping the two
  // different makes it visible when one is used for the other.
  fuse_entry_out out{};
  out.nodeid = node;
  out.attr = attr(ino, mode, size);
  return out;
}

TEST_F(ScriptedOperations, EnumerationPacksRecordsAndLooksUpThoseWithoutInodeOrType) {
  // Covers a listing without attributes. Five records come in, and the expected outcome is three
  // entries, two of which needed a LOOKUP to complete them.
  auto directory = opened("d", 20, S_IFDIR | 0755, 0xD1);
  on(FUSE_READDIR, [](Peer& peer, const Received& request) {
    auto in = request.record<fuse_read_in>();
    Bytes body;
    // The records are sent for offset 0 only. Any later offset gets an empty body, which is how a
    // directory's end is told.
    if (in.offset == 0)
      body = dirent(9020, 1, 4, ".") + dirent(9001, 2, 4, "..") + dirent(9030, 3, DT_REG, "plain") +
             dirent(0xFFFFFFFF, 4, DT_REG, "noid") + dirent(9031, 5, 0, "notype");
    peer.reply(request.header.unique, 0, body);
  });
  on(FUSE_LOOKUP, [](Peer& peer, const Received& request) {
    // "noid" is a regular file in its record but a directory in this answer, so the test can see
    // that the looked-up type replaces the listed one.
    bool noid = request.text() == "noid";
    peer.replyRecord(request.header.unique, noid ? entryWithInode(40, 9040, S_IFDIR | 0755)
                                                 : entryWithInode(41, 9031, S_IFLNK | 0777));
  });
  auto packer = std::make_shared<fskit::CollectingEntryPacker>();
  // No attribute request is given, so a record that has both inode and type is packed as it is.
  // The verifier 77 passed in is not echoed: the initial verifier is returned.
  auto outcome = host().enumerateDirectory(fsVolume(), directory, 0, 77, nullptr, packer);
  ASSERT_TRUE(outcome.ok()) << outcome.error->description();
  EXPECT_EQ(outcome.value(), fskit::FSDirectoryVerifierInitial);

  // Each entry shows the file system's own inode number.
  auto entries = packer->entries();
  // "." and ".." are not packed; the other three keep the order of the records.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(*entries[0].name->string(), "plain");
  EXPECT_EQ(entries[0].itemID, 9030u);
  EXPECT_EQ(entries[0].itemType, fskit::FSItemType::file);
  // The cookie of the record itself, from which a later call would continue behind this entry.
  EXPECT_EQ(entries[0].nextCookie, 3u);
  // No attributes, because nothing was looked up for "plain". The next two have them as a
  // by-product of their LOOKUP.
  EXPECT_FALSE(entries[0].attributes);
  EXPECT_EQ(entries[1].itemID, 9040u);
  EXPECT_EQ(entries[1].itemType, fskit::FSItemType::directory);
  EXPECT_TRUE(entries[1].attributes);
  EXPECT_EQ(entries[2].itemID, 9031u);
  EXPECT_EQ(entries[2].itemType, fskit::FSItemType::symlink);

  // READDIR, then LOOKUP + FORGET by name for each record without inode or type (side by
  // side, in any order), READDIR: a listed inode number is never taken for a node id.
  auto requests = sent(6);
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].header.opcode, FUSE_READDIR);
  EXPECT_EQ(requests[0].header.nodeid, 20u);
  auto readIn = requests[0].record<fuse_read_in>();
  EXPECT_EQ(readIn.fh, 0xD1u);
  EXPECT_EQ(readIn.size, 10240u);
  // Sets, because the two lookups overlap and their requests can come in either order.
  std::set<Bytes> looked;
  std::set<std::uint64_t> forgotten;
  for (std::size_t i = 1; i < 5; ++i) {
    if (requests[i].header.opcode == FUSE_LOOKUP) {
      EXPECT_EQ(requests[i].header.nodeid, 20u);
      looked.insert(requests[i].body);
    } else {
      EXPECT_EQ(requests[i].header.opcode, FUSE_FORGET);
      EXPECT_EQ(requests[i].record<fuse_forget_in>().nlookup, 1u);
      forgotten.insert(requests[i].header.nodeid);
    }
  }
  EXPECT_EQ(looked, (std::set<Bytes>{nameBytes("noid"), nameBytes("notype")}));
  // Node ids from the LOOKUP answers, not the inode numbers 9040 and 9031.
  EXPECT_EQ(forgotten, (std::set<std::uint64_t>{40, 41}));
  EXPECT_EQ(requests[5].header.opcode, FUSE_READDIR);
  // Continues at the cookie of the last record, 5, even though not every record became an entry.
  EXPECT_EQ(requests[5].record<fuse_read_in>().offset, 5u);
  // Entries of a listing do not enter the store.
  EXPECT_EQ(volume().itemStore().lookups(41), 0);
  EXPECT_EQ(volume().itemStore().lookups(42), 0);
}

TEST_F(ScriptedOperations, EnumerationWithAttributesLooksEveryEntryUpByName) {
  // The entries here are valid for no time at all, so none may be kept: each LOOKUP is followed by
  // its FORGET before the next name is asked for.
  auto directory = opened("d", 20, S_IFDIR | 0755, 1);
  // Inode numbers that are other entries' node ids: a GETATTR of them would answer for the wrong file.
  onBytes(FUSE_READDIR, dirent(31, 1, DT_REG, "a") + dirent(30, 2, DT_REG, "b") + dirent(33, 3, DT_REG, "c") +
                            dirent(32, 4, DT_REG, "d"));
  on(FUSE_LOOKUP, [](Peer& peer, const Received& request) {
    // Takes the position from the first letter. "b" gives index 1: node 31, inode 7001 and size
    // 200, whereas its record lists inode 30, the node of "a".
    std::uint64_t index = static_cast<std::uint64_t>(request.text()[0] - 'a');
    peer.replyRecord(request.header.unique, entryWithInode(30 + index, 7000 + index, S_IFREG | 0644, 100 * (index + 1)));
  });
  // Makes a GETATTR fail, so a listing that used one for its attributes could not show the
  // expected sizes.
  onError(FUSE_GETATTR, EIO);
  // Room for two entries. The third is offered and refused, which ends the listing: three offered,
  // two packed, and "d" is not looked up.
  auto packer = std::make_shared<fskit::CollectingEntryPacker>(2);
  auto wanted = std::make_shared<fskit::FSItemGetAttributesRequest>(fskit::FSItemAttribute::size);
  auto outcome = host().enumerateDirectory(fsVolume(), directory, 0, 0, wanted, packer);
  ASSERT_TRUE(outcome.ok()) << outcome.error->description();
  auto entries = packer->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(packer->offered(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& packed = entries[i];
    ASSERT_TRUE(packed.attributes);
    // Sizes 100 and 200 belong to "a" and "b"; exchanged values would mean that a listed inode
    // number was used as a node id.
    EXPECT_EQ(packed.attributes->size(), 100 * (i + 1)) << *packed.name->string();
    EXPECT_EQ(packed.itemID, 7000 + i);
    EXPECT_EQ(packed.attributes->fileID(), 7000 + i);
  }
  // A LOOKUP and its FORGET per offered entry; no GETATTR, no further READDIR.
  EXPECT_EQ(opcodes(7), (std::vector<std::uint32_t>{FUSE_READDIR, FUSE_LOOKUP, FUSE_FORGET, FUSE_LOOKUP, FUSE_FORGET,
                                                     FUSE_LOOKUP, FUSE_FORGET}));
}

// The kernel host makes a node of every entry listed with attributes by looking its name up
// next: the listing's own LOOKUP answers that, with its lookup counted once, while the file
// system says the name holds. A name changed meanwhile, an expired entry, the entry the packer
// refused and the entries of a reclaimed directory are forgotten instead.
TEST_F(ScriptedOperations, ListedEntriesAnswerTheLookupsThatFollowWhileTheyHold) {
  // Follows six listed entries to their ends: "a" is taken by a lookup, "c" is dropped by a
  // rename, "e" expires, and "b", "d" and "f" stay until the directory is reclaimed. The steps
  // build on each other, so their order matters.
  auto directory = opened("d", 20, S_IFDIR | 0755, 1);
  onBytes(FUSE_READDIR, dirent(31, 1, DT_REG, "a") + dirent(32, 2, DT_REG, "b") + dirent(33, 3, DT_REG, "c") +
                            dirent(34, 4, DT_REG, "d") + dirent(35, 5, DT_REG, "e") + dirent(36, 6, DT_REG, "f"));
  on(FUSE_LOOKUP, [&](Peer& peer, const Received& request) {
    // "a" to "f" are nodes 40 to 45, so their identifiers are 41 to 46 and their sizes 100 to 600.
    std::uint64_t index = static_cast<std::uint64_t>(request.text()[0] - 'a');
    fuse_entry_out out = entryWithInode(40 + index, 7000 + index, S_IFREG | 0644, 100 * (index + 1));
    // "e" holds for a second (longer than the steps before its expiry take on a loaded
    // machine), the rest for a minute.
    out.entry_valid = index == 4 ? 1 : 60;
    out.attr_valid = 60;
    peer.replyRecord(request.header.unique, out);
  });
  onEmpty(FUSE_UNLINK);
  // Five places for six names, so that "f" is looked up and then refused by the packer.
  auto packer = std::make_shared<fskit::CollectingEntryPacker>(5);
  auto wanted = std::make_shared<fskit::FSItemGetAttributesRequest>(fskit::FSItemAttribute::size);
  ASSERT_TRUE(host().enumerateDirectory(fsVolume(), directory, 0, 0, wanted, packer).ok());
  ASSERT_EQ(packer->entries().size(), 5u);
  // Looked up side by side, in batches: "f" too, which the packer had no room for.
  EXPECT_EQ(opcodes(7), (std::vector<std::uint32_t>{FUSE_READDIR, FUSE_LOOKUP, FUSE_LOOKUP, FUSE_LOOKUP, FUSE_LOOKUP,
                                                     FUSE_LOOKUP, FUSE_LOOKUP}));
  forgetSent();
  // The next call starts at "f" and packs what was kept of it, without asking again.
  on(FUSE_READDIR, [](Peer& peer, const Received& request) {
    // The second listing starts at cookie 5, behind "e", and gets "f". It then asks at 6 and gets
    // an empty body, the end. Hence two READDIRs and no LOOKUP.
    bool atF = request.record<fuse_read_in>().offset < 6;
    peer.reply(request.header.unique, 0, atF ? dirent(36, 6, DT_REG, "f") : Bytes{});
  });
  auto rest = std::make_shared<fskit::CollectingEntryPacker>(5);
  ASSERT_TRUE(host().enumerateDirectory(fsVolume(), directory, 5, 0, wanted, rest).ok());
  ASSERT_EQ(rest->entries().size(), 1u);
  EXPECT_EQ(*rest->entries()[0].name->string(), "f");
  ASSERT_TRUE(rest->entries()[0].attributes);
  // 100 * (5 + 1) = 600, the size from the first listing's LOOKUP, since no other was sent.
  EXPECT_EQ(rest->entries()[0].attributes->size(), 600u);
  EXPECT_EQ(opcodes(), (std::vector<std::uint32_t>{FUSE_READDIR, FUSE_READDIR}));
  forgetSent();

  // Listed and still valid: no request; the attribute read after it is the entry's.
  auto a = host().lookupItem(fsVolume(), name("a"), directory);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::dynamic_pointer_cast<Item>(a.value())->identifier(), 41u);
  // The listing's LOOKUP is now the item's one counted lookup. Counting it for the listing and
  // again for the item would send a FORGET too large later.
  EXPECT_EQ(volume().itemStore().lookups(41), 1);
  auto attributes = host().getAttributes(fsVolume(), a.value());
  ASSERT_TRUE(attributes.ok());
  EXPECT_EQ(attributes.value()->size(), 100u);
  EXPECT_TRUE(sent().empty());
  // Taken once only: the next lookup of the name asks the file system.
  ASSERT_TRUE(host().lookupItem(fsVolume(), name("a"), directory).ok());
  EXPECT_EQ(opcodes(), (std::vector<std::uint32_t>{FUSE_LOOKUP}));
  // One lookup taken over from the listing and one just sent make two.
  EXPECT_EQ(volume().itemStore().lookups(41), 2);
  forgetSent();

  // A name another operation changed: its entry is forgotten before that operation's request,
  // and a lookup asks again.
  onEmpty(FUSE_RENAME);
  // The destination "c" still has a kept entry, node 42, which is wrong once the rename is done.
  // "a" has none left, since the lookup above took it, so one FORGET is expected.
  ASSERT_TRUE(host().renameItem(fsVolume(), a.value(), directory, name("a"), name("c"), directory, nullptr).ok());
  auto renaming = sent(2);
  ASSERT_EQ(renaming.size(), 2u);
  EXPECT_EQ(renaming[0].header.opcode, FUSE_FORGET);
  EXPECT_EQ(renaming[0].header.nodeid, 42u);
  EXPECT_EQ(renaming[1].header.opcode, FUSE_RENAME);
  forgetSent();
  ASSERT_TRUE(host().lookupItem(fsVolume(), name("c"), directory).ok());
  EXPECT_EQ(opcodes(), (std::vector<std::uint32_t>{FUSE_LOOKUP}));
  forgetSent();

  // Expired: forgotten, then looked up again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(host().lookupItem(fsVolume(), name("e"), directory).ok());
  auto expired = sent(2);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].header.opcode, FUSE_FORGET);
  EXPECT_EQ(expired[0].header.nodeid, 44u);
  EXPECT_EQ(expired[1].header.opcode, FUSE_LOOKUP);
  forgetSent();

  // What a directory still keeps goes with it ("b", "d", "f"), before its own FORGET.
  onEmpty(FUSE_RELEASEDIR);
  // An open item cannot be reclaimed, so the directory is closed first and its RELEASEDIR left out
  // of the record.
  ASSERT_TRUE(host().closeItem(fsVolume(), directory, 0).ok());
  forgetSent();
  auto reclaimed = host().reclaimItem(fsVolume(), directory);
  ASSERT_TRUE(reclaimed.ok()) << reclaimed.error->description();
  // Three kept entries and the directory itself. "a", "c" and "e" are missing because lookups have
  // made items of them, whose counts are given back by their own reclaims.
  auto reclaim = sent(4);
  ASSERT_EQ(reclaim.size(), 4u);
  for (const auto& request : reclaim) EXPECT_EQ(request.header.opcode, FUSE_FORGET);
  EXPECT_EQ(reclaim[0].header.nodeid, 41u);
  EXPECT_EQ(reclaim[1].header.nodeid, 43u);
  EXPECT_EQ(reclaim[2].header.nodeid, 45u);
  EXPECT_EQ(reclaim[3].header.nodeid, 20u);
}

// While the file system lets entries be kept, a listing looks them up side by side: the
// lookups of a batch are all on their way before the first is answered.
TEST_F(ScriptedOperations, AListingLooksUpKeptEntriesSideBySide) {
  auto directory = opened("d", 20, S_IFDIR | 0755, 1);
  Bytes records;
  // Eight records "e0" to "e7" with cookies 1 to 8; the digit in the name gives the handler the
  // index.
  for (std::uint64_t i = 0; i < 8; ++i) records = records + dirent(30 + i, i + 1, DT_REG, "e" + std::to_string(i));
  onBytes(FUSE_READDIR, records);
  // Owned with the handler, which the peer's thread may still hold after this body ends.
  struct Seen {
    // Both flags are atomic because the handler sets them while the peer serves and the test body
    // reads the result.
    std::atomic<bool> checked{false};
    std::atomic<bool> overlapped{false};
  };
  auto seen = std::make_shared<Seen>();
  on(FUSE_LOOKUP, [seen](Peer& peer, const Received& request) {
    // The second character is the digit, so "e3" gives 3, node 43 and size 3.
    std::uint64_t index = static_cast<std::uint64_t>(request.text()[1] - '0');
    // The first entry goes alone; with the next, the others of its batch are already sent.
    if (index != 0 && !seen->checked.exchange(true)) {
      // While this handler waits, its own lookup stays unanswered. Unread bytes on the connection
      // must therefore be requests sent before the answer. Two seconds bound the wait where no
      // other request comes, and the test then fails on `overlapped`.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!peer.hasPendingBytes() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      seen->overlapped = peer.hasPendingBytes();
    }
    fuse_entry_out out = entryWithInode(40 + index, 7000 + index, S_IFREG | 0644, index);
    out.entry_valid = 60;
    out.attr_valid = 60;
    peer.replyRecord(request.header.unique, out);
  });
  auto packer = std::make_shared<fskit::CollectingEntryPacker>(8);
  auto wanted = std::make_shared<fskit::FSItemGetAttributesRequest>(fskit::FSItemAttribute::size);
  ASSERT_TRUE(host().enumerateDirectory(fsVolume(), directory, 0, 0, wanted, packer).ok());
  // Packed in the listing's order, each with its own attributes.
  ASSERT_EQ(packer->entries().size(), 8u);
  // Answers to overlapping lookups could be put with the wrong names; each size equals the index
  // of its name, so an exchange would show.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(*packer->entries()[i].name->string(), "e" + std::to_string(i));
    EXPECT_EQ(packer->entries()[i].attributes->size(), i);
  }
  EXPECT_TRUE(seen->overlapped.load());
}

TEST_F(ScriptedOperations, EnumerationFailures) {
  // Looked up but not opened: there is no handle to list with, which gives EBADF.
  auto closed = lookedUp("c", 21, S_IFDIR | 0755);
  EXPECT_EQ(*host().enumerateDirectory(fsVolume(), closed, 0, 0, nullptr,
                                       std::make_shared<fskit::CollectingEntryPacker>())
                 .error,
            posix(EBADF));
  auto directory = opened("d", 20, S_IFDIR | 0755, 1);
  // Each row is a READDIR body the module must refuse instead of packing part of it or going round
  // for ever.
  struct Case {
    const char* what;
    Bytes reply;
    bool consumable; // the reader's insufficient-data error rather than EIO
  };
  // The partial record has 20 bytes, less than the 24 of a header. The record at cookie 0 would
  // continue the listing where it began. The last row states a 10-byte name, but after the header
  // only 30 - 24 = 6 bytes are left.
  std::vector<Case> cases{
      {"a partial record only", Bytes(20, std::byte{1}), false},
      {"a record without a name", dirent(30, 1, DT_REG, "") + dirent(31, 2, DT_REG, "b"), false},
      {"a record that stays at its cookie", dirent(30, 0, DT_REG, "a"), false},
      {"a name past the end", truncated(dirent(30, 1, DT_REG, "abcdefghij"), 30), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    onBytes(FUSE_READDIR, c.reply);
    auto outcome = host().enumerateDirectory(fsVolume(), directory, 0, 0, nullptr,
                                             std::make_shared<fskit::CollectingEntryPacker>());
    ASSERT_FALSE(outcome.ok());
    // The insufficient-data error is recognised by its domain; the others must be exactly EIO.
    if (c.consumable) EXPECT_EQ(outcome.error->domain(), "ZVChannel._ConsumableError");
    else EXPECT_EQ(*outcome.error, posix(EIO));
  }

  // An entry whose lookup fails is listed without attributes (it fails when used), never
  // left out and never failing the listing; a name that is gone by now is left out, and a
  // lost connection fails the listing rather than shorten it.
  on(FUSE_READDIR, [](Peer& peer, const Received& request) {
    Bytes body;
    if (request.record<fuse_read_in>().offset == 0) body = dirent(30, 1, DT_REG, "bad") + dirent(31, 2, DT_REG, "good");
    peer.reply(request.header.unique, 0, body);
  });
  // Every attribute bit is set, so each name has to be looked up and the handler below decides
  // what becomes of it.
  auto withAttributes = std::make_shared<fskit::FSItemGetAttributesRequest>(~fskit::FSItemAttributeMask{0});
  // One pass per errno for "bad", while "good" always succeeds. The first four keep both entries,
  // ENOENT leaves one, and ENOTCONN fails the call.
  for (int error : {EMFILE, EIO, EACCES, ESTALE, ENOENT, ENOTCONN}) {
    SCOPED_TRACE(error);
    on(FUSE_LOOKUP, [error](Peer& peer, const Received& request) {
      if (request.text() == "bad") return peer.reply(request.header.unique, -error);
      peer.reply(request.header.unique, 0, recordBytes(entry(31, S_IFREG | 0644)));
    });
    auto packer = std::make_shared<fskit::CollectingEntryPacker>();
    auto outcome = host().enumerateDirectory(fsVolume(), directory, 0, 0, withAttributes, packer);
    if (error == ENOTCONN) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(*outcome.error, posix(error));
      continue;
    }
    ASSERT_TRUE(outcome.ok()) << outcome.error->description();
    std::vector<std::string> names;
    for (const auto& listed : packer->entries()) names.push_back(*listed.name->string());
    if (error == ENOENT) {
      EXPECT_EQ(names, std::vector<std::string>{"good"});
      continue;
    }
    ASSERT_EQ(names, (std::vector<std::string>{"bad", "good"}));
    // Without a LOOKUP answer the entry falls back on its record: type file from DT_REG and inode
    // 30. "good" next to it is complete, so one failure does not spoil its neighbour.
    EXPECT_EQ(packer->entries()[0].attributes, nullptr);
    EXPECT_EQ(packer->entries()[0].itemType, fskit::FSItemType::file);
    EXPECT_EQ(packer->entries()[0].itemID, 30u);
    ASSERT_NE(packer->entries()[1].attributes, nullptr);
  }
}

// ---- Creating items and links ----------------------------------------------------

TEST_F(ScriptedOperations, CreationSendsTheRequestsOfEachItemType) {
  // One row per kind of item: the opcodes expected, and the mode the first of them must carry.
  struct Case {
    const char* what;
    fskit::FSItemType type;
    std::optional<std::uint32_t> mode;
    std::vector<std::uint32_t> opcodes;
    // CREATE and MKDIR carry the bare permissions, since the opcode implies the type. MKNOD makes
    // several kinds, so its mode has the type bits as well, for instance S_IFIFO | 0644.
    std::uint32_t sentMode;
  };
  std::vector<Case> cases{
      {"file", fskit::FSItemType::file, 0600, {FUSE_CREATE, FUSE_SETATTR}, 0600},
      {"directory", fskit::FSItemType::directory, 0700, {FUSE_MKDIR, FUSE_SETATTR}, 0700},
      {"fifo", fskit::FSItemType::fifo, 0644, {FUSE_MKNOD, FUSE_SETATTR}, S_IFIFO | 0644},
      {"socket", fskit::FSItemType::socket, 0600, {FUSE_MKNOD, FUSE_SETATTR}, S_IFSOCK | 0600},
      {"character device", fskit::FSItemType::characterDevice, 0600, {FUSE_MKNOD, FUSE_SETATTR}, S_IFCHR | 0600},
  };
  std::uint64_t node = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forgetSent();
    ++node;
    // Made with 0755, which no row asks for, so that every row needs the SETATTR that follows.
    fuse_entry_out made = entry(node, S_IFREG | 0755);
    fuse_open_out handle{};
    handle.fh = 0x77;
    // A CREATE answer is two records in a row, the entry and then the open handle.
    onBytes(FUSE_CREATE, recordBytes(made) + recordBytes(handle));
    onRecord(FUSE_MKDIR, made);
    onRecord(FUSE_MKNOD, made);
    // Size 3, while the entry says 0: the check on the created item below shows that the
    // attributes come from this later answer.
    onRecord(FUSE_SETATTR, attrOut(node, S_IFREG | 0755, 3));
    onEmpty(FUSE_RELEASE);
    auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
    if (c.mode) request->setMode(*c.mode);
    // Every kind carries a device number; only a device sends it.
    request->setDeviceNumber(0x0103);
    auto created = host().createItem(fsVolume(), name("new"), c.type, root(), request);
    ASSERT_TRUE(created.ok()) << created.error->description();
    EXPECT_EQ(*created.value<1>()->string(), "new");
    EXPECT_EQ(item(created.value<0>())->identifier(), node + 1);
    EXPECT_EQ(item(created.value<0>())->attributes()->size(), 3u);
    // A file keeps its creation's handle, unused, for the open that follows.
    auto kept = item(created.value<0>())->fh();
    // Only CREATE opens what it makes; the other kinds have no handle to keep.
    EXPECT_EQ(kept != nullptr, c.type == fskit::FSItemType::file);
    if (kept) {
      // Kept but not counted as open, so the first open raises the count to 1 and the matching
      // close can release the handle.
      EXPECT_EQ(kept->count, 0);
    }
    EXPECT_EQ(opcodes(), c.opcodes);
    auto requests = sent();
    EXPECT_EQ(requests[0].header.nodeid, 1u);
    // The record's mode, then the name.
    std::uint32_t mode = 0;
    // The create record has its flags in the first four bytes and the mode behind them; the MKDIR
    // and MKNOD records begin with the mode.
    std::memcpy(&mode, requests[0].body.data() + (c.type == fskit::FSItemType::file ? 4 : 0), 4);
    EXPECT_EQ(mode, c.sentMode);
    EXPECT_EQ(Bytes(requests[0].body.end() - 4, requests[0].body.end()), nameBytes("new"));
    auto setattr = requests[1].record<fuse_setattr_in>();
    EXPECT_EQ(requests[1].header.nodeid, node);
    if (c.type == fskit::FSItemType::file) {
      EXPECT_EQ(requests[0].record<fuse_create_in>().flags, std::uint32_t(O_RDWR | O_CREAT | O_EXCL));
      // The change goes through the new handle, as FATTR_FH shows. No owner or group was asked
      // for, so no bit for them is set.
      EXPECT_EQ(setattr.valid, FATTR_FH | FATTR_MODE);
      EXPECT_EQ(setattr.fh, 0x77u);
      // The creator's open takes that handle, whatever the file's mode now allows,
      // and its close gives it back.
      forgetSent();
      // Must send no OPEN. CREATE opened the handle with O_RDWR, so it serves the write mode, and
      // the only request until the close is the RELEASE.
      ASSERT_TRUE(host().openItem(fsVolume(), created.value<0>(), fskit::FSVolumeOpenMode::write).ok());
      EXPECT_EQ(kept->count, 1);
      ASSERT_TRUE(host().closeItem(fsVolume(), created.value<0>(), 0).ok());
      auto closing = sent();
      ASSERT_EQ(opcodes(), std::vector<std::uint32_t>{FUSE_RELEASE});
      EXPECT_EQ(closing[0].record<fuse_release_in>().fh, 0x77u);
      // The flags of the creation without O_EXCL, which was part of the CREATE request only.
      EXPECT_EQ(closing[0].record<fuse_release_in>().flags, std::uint32_t(O_RDWR | O_CREAT));
    } else {
      EXPECT_EQ(setattr.valid, FATTR_MODE);
      EXPECT_EQ(setattr.mode, *c.mode);
    }
    if (requests[0].header.opcode == FUSE_MKNOD) {
      // A device number given for another kind must be dropped: 0x0103 is sent for the character
      // device and 0 for the fifo and the socket.
      EXPECT_EQ(requests[0].record<fuse_mknod_in>().rdev,
                c.type == fskit::FSItemType::characterDevice ? 0x0103u : 0u);
    }
  }
}

// The attribute change after a creation gives the new item the caller's permissions, owner
// and group, which the file system was not told. When it made the item so already, nothing is
// sent; either way the attribute read that follows is answered from the last reply.
TEST_F(ScriptedOperations, CreationChangesOnlyWhatTheFileSystemDidNotMakeAsAsked) {
  // Each row names what the caller asks for, against an item the file system makes with 0640,
  // owner 1000 and group 100. `changed` says whether the difference calls for a SETATTR. An absent
  // value asks for nothing.
  struct Case {
    const char* what;
    std::optional<std::uint32_t> mode, uid, gid;
    bool changed;
  };
  // The row with S_IFREG is also used for the directory; permissions are compared without the type
  // bits, so it counts as made as asked in both cases.
  const Case cases[] = {
      {"nothing asked", std::nullopt, std::nullopt, std::nullopt, false},
      {"as made", 0640, 1000, 100, false},
      {"type bits aside", S_IFREG | 0640, 1000, 100, false},
      {"other permissions", 0600, 1000, 100, true},
      {"other owner", 0640, 0, 100, true},
      {"other group", 0640, 1000, 0, true},
  };
  std::uint64_t node = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto type : {fskit::FSItemType::file, fskit::FSItemType::directory}) {
      forgetSent();
      ++node;
      bool file = type == fskit::FSItemType::file;
      fuse_entry_out made = entry(node, (file ? S_IFREG : S_IFDIR) | 0640);
      made.attr.uid = 1000;
      made.attr.gid = 100;
      // The sizes name the source of the attributes read at the end: 1 is the creation's answer, 2
      // the SETATTR's and 3 a GETATTR's, which must not occur.
      made.attr.size = 1;
      // Without a valid time the read after the creation would have to ask the file system, and
      // the size of 1 or 2 could not appear.
      made.attr_valid = 60;
      fuse_open_out handle{};
      handle.fh = 0x78;
      onBytes(FUSE_CREATE, recordBytes(made) + recordBytes(handle));
      onRecord(FUSE_MKDIR, made);
      fuse_attr_out changed = attrOut(node, (file ? S_IFREG : S_IFDIR) | 0600, 2);
      changed.attr_valid = 60;
      onRecord(FUSE_SETATTR, changed);
      onRecord(FUSE_GETATTR, attrOut(node, S_IFREG | 0600, 3));
      auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
      if (c.mode) request->setMode(*c.mode);
      if (c.uid) request->setUID(*c.uid);
      if (c.gid) request->setGID(*c.gid);
      auto created = host().createItem(fsVolume(), name("n" + std::to_string(node)), type, root(), request);
      ASSERT_TRUE(created.ok()) << created.error->description();
      auto attributes = host().getAttributes(fsVolume(), created.value<0>());
      ASSERT_TRUE(attributes.ok());
      EXPECT_EQ(attributes.value()->size(), c.changed ? 2u : 1u);
      std::vector<std::uint32_t> expected{file ? FUSE_CREATE : FUSE_MKDIR};
      if (c.changed) expected.push_back(FUSE_SETATTR);
      // No GETATTR, and no RELEASE for the file either, since its handle is kept for a later open.
      EXPECT_EQ(opcodes(), expected);
    }
  }
}

TEST_F(ScriptedOperations, CreationOfAReusedNodeAndCreationFailures) {
  // Node 50 is known to the module before the creation is answered with the same number.
  auto known = lookedUp("known", 50, S_IFREG | 0644);
  fuse_open_out handle{};
  handle.fh = 9;
  onBytes(FUSE_CREATE, recordBytes(entry(50, S_IFREG | 0600)) + recordBytes(handle));
  onEmpty(FUSE_RELEASE);
  onRecord(FUSE_SETATTR, attrOut(50, S_IFREG | 0600));
  // A creation names a new object: the file system reused the number of one it removed.
  // Permissions the file system did not make, so that the change goes out.
  auto asked = std::make_shared<fskit::FSItemSetAttributesRequest>();
  // Differs from the 0600 in the CREATE answer, so SETATTR is sent both here and in the failing
  // creations below.
  asked->setMode(0700);
  auto again = host().createItem(fsVolume(), name("known"), fskit::FSItemType::file, root(), asked);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value<0>(), known);
  EXPECT_EQ(item(again.value<0>())->attributes()->mode(), 0600u);
  // The old item is no longer what the node stands for, but FSKit still holds it, so it is set
  // apart and keeps its own attributes.
  EXPECT_EQ(item(known)->state(), Item::State::dangling);
  EXPECT_EQ(item(known)->attributes()->mode(), 0644u);
  // One lookup from the old item and one from the creation. The file system counts both for node
  // 50, so the store must keep the sum or a FORGET would give back too few.
  EXPECT_EQ(volume().itemStore().lookups(51), 2);
  EXPECT_EQ(opcodes(), (std::vector<std::uint32_t>{FUSE_CREATE, FUSE_SETATTR}));

  // A failing SETATTR still gives the handle back and reports its error; the
  // creation leaves nothing: the name goes again and the node is forgotten.
  struct Failed {
    fskit::FSItemType type;
    std::vector<std::uint32_t> opcodes;
  };
  onError(FUSE_SETATTR, EPERM);
  onEmpty(FUSE_UNLINK);
  onEmpty(FUSE_RMDIR);
  // The two rows undo with different requests: a file first gives its handle back with RELEASE and
  // is then unlinked, a directory has no handle and goes with RMDIR.
  for (const auto& failed :
       {Failed{fskit::FSItemType::file, {FUSE_CREATE, FUSE_SETATTR, FUSE_RELEASE, FUSE_UNLINK, FUSE_FORGET}},
        Failed{fskit::FSItemType::directory, {FUSE_MKDIR, FUSE_SETATTR, FUSE_RMDIR, FUSE_FORGET}}}) {
    forgetSent();
    onBytes(FUSE_CREATE, recordBytes(entry(52, S_IFREG | 0644)) + recordBytes(handle));
    onRecord(FUSE_MKDIR, entry(52, S_IFDIR | 0755));
    auto refused = host().createItem(fsVolume(), name("p"), failed.type, root(), asked);
    EXPECT_EQ(*refused.error, posix(EPERM));
    // The sequence is compared as a whole, because the order matters: the handle is released
    // before the name goes, and the node is forgotten last. Waiting for the full number covers the
    // FORGET.
    EXPECT_EQ(opcodes(failed.opcodes.size()), failed.opcodes);
    auto requests = sent();
    // The request before the FORGET is the removal, sent to the parent (root, node 1) with the
    // name that was just made.
    EXPECT_EQ(requests[requests.size() - 2].header.nodeid, 1u);
    EXPECT_EQ(requests[requests.size() - 2].body, nameBytes("p"));
    EXPECT_EQ(requests.back().header.nodeid, 52u);
    EXPECT_EQ(requests.back().record<fuse_forget_in>().nlookup, 1u);
    // Node 52 would be identifier 53; a count here would promise a lookup that was already given
    // back.
    EXPECT_EQ(volume().itemStore().lookups(53), 0);
  }

  // An answer without the open record: no handle to give back.
  forgetSent();
  // The entry record alone, without the open record a CREATE answer needs, so the reader runs out
  // of data.
  onRecord(FUSE_CREATE, entry(54, S_IFREG | 0644));
  auto shortAnswer = host().createItem(fsVolume(), name("s"), fskit::FSItemType::file, root(), nullptr);
  EXPECT_EQ(shortAnswer.error->domain(), "ZVChannel._ConsumableError");
  EXPECT_EQ(opcodes(), (std::vector<std::uint32_t>{FUSE_CREATE}));
}

// A file system without create makes files with mknod (asked once, then no more), and one
// that sets no attributes keeps what its creation made; any other refusal still fails.
TEST_F(ScriptedOperations, CreationWithoutCreateOrAttributeChanges) {
  onError(FUSE_CREATE, ENOSYS);
  // Made with 0640 while 0600 is asked for, so a SETATTR is due, and its ENOSYS must not fail the
  // creation.
  onRecord(FUSE_MKNOD, entry(60, S_IFREG | 0640));
  onRecord(FUSE_MKDIR, entry(62, S_IFDIR | 0700));
  onError(FUSE_SETATTR, ENOSYS);
  auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
  request->setMode(0600);
  auto made = host().createItem(fsVolume(), name("a"), fskit::FSItemType::file, root(), request);
  ASSERT_TRUE(made.ok()) << made.error->description();
  // The item shows 0640, what the file system really made, and not the 0600 that could not be set.
  EXPECT_EQ(item(made.value<0>())->attributes()->mode(), 0640u);
  auto requests = sent();
  ASSERT_EQ(opcodes(), (std::vector<std::uint32_t>{FUSE_CREATE, FUSE_MKNOD, FUSE_SETATTR}));
  // With MKNOD in place of CREATE the type bits must be sent, or the file system could not tell
  // that a regular file is meant.
  EXPECT_EQ(requests[1].record<fuse_mknod_in>().mode, std::uint32_t(S_IFREG | 0600));
  EXPECT_EQ(Bytes(requests[1].body.end() - 2, requests[1].body.end()), nameBytes("a"));

  forgetSent();
  onRecord(FUSE_MKNOD, entry(61, S_IFREG | 0640));
  EXPECT_TRUE(host().createItem(fsVolume(), name("b"), fskit::FSItemType::file, root(), request).ok());
  EXPECT_TRUE(host().createItem(fsVolume(), name("d"), fskit::FSItemType::directory, root(), request).ok());
  // No CREATE any more: the first ENOSYS is remembered for the volume. SETATTR, in contrast, is
  // tried for each item again.
  EXPECT_EQ(opcodes(), (std::vector<std::uint32_t>{FUSE_MKNOD, FUSE_SETATTR, FUSE_MKDIR, FUSE_SETATTR}));

  forgetSent();
  // Only ENOSYS is tolerated; a refusal such as EACCES must reach the caller.
  onError(FUSE_MKNOD, EACCES);
  EXPECT_EQ(*host().createItem(fsVolume(), name("c"), fskit::FSItemType::file, root(), request).error, posix(EACCES));
}

TEST_F(ScriptedOperations, SymbolicAndHardLinks) {
  onRecord(FUSE_SYMLINK, entry(60, S_IFLNK | 0777));
  auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
  // Asks for a mode on a link, which must lead to no SETATTR: one request is expected in all. The
  // target is empty, which is passed on as it is.
  request->setMode(0600);
  auto made = host().createSymbolicLink(fsVolume(), name("l"), root(), request, name(""));
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(item(made.value<0>())->attributes()->type(), fskit::FSItemType::symlink);
  auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header.opcode, FUSE_SYMLINK);
  // Name first and target second, each with its terminator; here "l", a zero byte, and the lone
  // zero byte of the empty target.
  EXPECT_EQ(requests[0].body, nameBytes("l") + nameBytes(""));

  // The maker owns the link: only the part of its owner the entry lacks is set, never a
  // mode; a link whose owner cannot be set goes again.
  forgetSent();
  // The entry's owner and group are both 0. The request below asks for user 1000 and group 0, so
  // only the user differs, and only FATTR_UID may be set.
  onRecord(FUSE_SYMLINK, entry(63, S_IFLNK | 0777));
  fuse_attr_out owned = attrOut(63, S_IFLNK | 0777);
  owned.attr.uid = 1000;
  onRecord(FUSE_SETATTR, owned);
  auto byUser = std::make_shared<fskit::FSItemSetAttributesRequest>();
  byUser->setMode(0777);
  byUser->setUID(1000);
  byUser->setGID(0);
  auto mine = host().createSymbolicLink(fsVolume(), name("mine"), root(), byUser, name("t"));
  ASSERT_TRUE(mine.ok()) << mine.error->description();
  EXPECT_EQ(opcodes(), (std::vector<std::uint32_t>{FUSE_SYMLINK, FUSE_SETATTR}));
  auto owner = sent()[1].record<fuse_setattr_in>();
  EXPECT_EQ(owner.valid, FATTR_UID);
  EXPECT_EQ(owner.uid, 1000u);
  // Taken from the SETATTR answer, since the SYMLINK entry still had owner 0.
  EXPECT_EQ(item(mine.value<0>())->attributes()->uid(), 1000u);

  forgetSent();
  onRecord(FUSE_SYMLINK, entry(64, S_IFLNK | 0777));
  onError(FUSE_SETATTR, EPERM);
  onEmpty(FUSE_UNLINK);
  auto refused = host().createSymbolicLink(fsVolume(), name("theirs"), root(), byUser, name("t"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, posix(EPERM));
  // The link is undone in the same way as a failed creation: the name is unlinked, then the node
  // forgotten, which leaves identifier 65 without a count.
  EXPECT_EQ(opcodes(4), (std::vector<std::uint32_t>{FUSE_SYMLINK, FUSE_SETATTR, FUSE_UNLINK, FUSE_FORGET}));
  EXPECT_EQ(sent()[2].body, nameBytes("theirs"));
  EXPECT_EQ(volume().itemStore().lookups(65), 0);

  // The server counts the link's lookup; the store carries it to the reclaim.
  forgetSent();
  auto file = lookedUp("f", 61, S_IFREG | 0644);
  // The LINK answer names node 61 again, the same as the file. The file system has counted one
  // more lookup with it, and the store goes from one to two.
  onRecord(FUSE_LINK, entry(61, S_IFREG | 0644));
  auto linkName = name("second");
  auto linked = host().createLink(fsVolume(), file, linkName, root());
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked.value(), linkName);
  auto link = sent()[0];
  EXPECT_EQ(link.header.opcode, FUSE_LINK);
  EXPECT_EQ(link.header.nodeid, 1u);
  EXPECT_EQ(link.record<fuse_link_in>().oldnodeid, 61u);
  // The link record is the 8-byte node id of the existing file, and the new name follows it. The
  // request itself is addressed to the directory.
  EXPECT_EQ(Bytes(link.body.begin() + 8, link.body.end()), nameBytes("second"));
  EXPECT_EQ(volume().itemStore().lookups(62), 2);
  ASSERT_TRUE(host().reclaimItem(fsVolume(), file).ok());
  // LINK was the first request of this step and FORGET the second. Giving back only 1 would leave
  // the file system holding the node.
  EXPECT_EQ(sent(2)[1].record<fuse_forget_in>().nlookup, 2u);
}

// ---- Remove and rename -------------------------------------------------------------

TEST_F(ScriptedOperations, RemoveChoosesByTheCachedType) {
  // The types come from the LOOKUP answers; no request is sent before the removal to find them
  // out, so RMDIR and UNLINK are the only two.
  auto directory = lookedUp("d", 70, S_IFDIR | 0755);
  auto file = lookedUp("f", 71, S_IFREG | 0644);
  onEmpty(FUSE_RMDIR);
  onEmpty(FUSE_UNLINK);
  ASSERT_TRUE(host().removeItem(fsVolume(), directory, name("d"), root()).ok());
  ASSERT_TRUE(host().removeItem(fsVolume(), file, name("f"), root()).ok());
  auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header.opcode, FUSE_RMDIR);
  EXPECT_EQ(requests[0].body, nameBytes("d"));
  EXPECT_EQ(requests[1].header.opcode, FUSE_UNLINK);
  EXPECT_EQ(requests[1].header.nodeid, 1u);
  // Removed items stay in the store until reclaimed.
  EXPECT_EQ(volume().itemStore().lookups(72), 1);
}

TEST_F(ScriptedOperations, RenameSendsTheLongRecordAndRecordsTheNewPlace) {
  // Moves "a" to a free name in "d" and then onto "b" in the root. The first must not replace
  // anything, while the second names the item it replaces and is sent as an exchange.
  auto directory = lookedUp("d", 80, S_IFDIR | 0755);
  auto moved = lookedUp("a", 81, S_IFREG | 0644);
  auto over = lookedUp("b", 82, S_IFREG | 0644);
  onEmpty(FUSE_RENAME);
  auto free = host().renameItem(fsVolume(), moved, root(), name("a"), name("c"), directory);
  ASSERT_TRUE(free.ok());
  auto replacing = host().renameItem(fsVolume(), moved, directory, name("c"), name("b"), root(), over);
  ASSERT_TRUE(replacing.ok());
  auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header.opcode, FUSE_RENAME);
  EXPECT_EQ(requests[0].header.nodeid, 1u);
  EXPECT_EQ(requests[0].record<fuse_rename_in>().newdir, 80u);
  EXPECT_EQ(requests[0].record<fuse_rename_in>().flags, std::uint32_t(RENAME_NOREPLACE));
  // The record with flags takes 16 bytes: the new directory (8), the flags (4) and padding (4).
  // The old and the new name follow, each terminated.
  EXPECT_EQ(Bytes(requests[0].body.begin() + 16, requests[0].body.end()), nameBytes("a") + nameBytes("c"));
  EXPECT_EQ(requests[1].header.nodeid, 80u);
  EXPECT_EQ(requests[1].record<fuse_rename_in>().newdir, 1u);
  EXPECT_EQ(requests[1].record<fuse_rename_in>().flags, std::uint32_t(RENAME_EXCHANGE));
  // Parents are recorded as identifiers: the root is node 1, so 2, and "d" is node 80, so 81.
  EXPECT_EQ(item(moved)->attributes()->parentID(), 2u);
  // the exchange leaves the replaced item under the source name and directory
  EXPECT_EQ(item(over)->attributes()->parentID(), 81u);

  // A failed rename must not touch the recorded parent: it stays the root, 2, and does not become
  // 81.
  onError(FUSE_RENAME, EXDEV);
  EXPECT_EQ(*host().renameItem(fsVolume(), moved, root(), name("b"), name("z"), directory).error, posix(EXDEV));
  EXPECT_EQ(item(moved)->attributes()->parentID(), 2u);
}

// A file system that refuses rename flags gets a rename to a free name again without them,
// and from then on without; an exchange is never sent as a plain rename, which would remove
// the item at the destination; a rename refused for another reason is asked once more at most.
TEST_F(ScriptedOperations, ARenameWhoseFlagsAreRefusedGoesWithout) {
  auto moved = lookedUp("a", 81, S_IFREG | 0644);
  auto over = lookedUp("b", 82, S_IFREG | 0644);
  // Reads every request since the baseline as a rename, so it may be used only where nothing else
  // was sent.
  auto flagsOf = [&] {
    std::vector<std::uint32_t> flags;
    for (const auto& request : sent()) flags.push_back(request.record<fuse_rename_in>().flags);
    return flags;
  };
  // Here even the rename without flags gets EINVAL, so the name itself may be the cause. The
  // module tries twice and learns nothing about flags: the last step of this test still starts
  // with RENAME_NOREPLACE.
  onError(FUSE_RENAME, EINVAL);
  EXPECT_EQ(*host().renameItem(fsVolume(), moved, root(), name("a"), name("x"), root()).error, posix(EINVAL));
  EXPECT_EQ(flagsOf(), (std::vector<std::uint32_t>{RENAME_NOREPLACE, 0}));

  forgetSent();
  // From here on only the flags are refused; a plain rename succeeds.
  on(FUSE_RENAME, [](Peer& peer, const Received& request) {
    peer.reply(request.header.unique, request.record<fuse_rename_in>().flags ? -EINVAL : 0);
  });
  EXPECT_EQ(*host().renameItem(fsVolume(), moved, root(), name("a"), name("b"), root(), over).error, posix(EINVAL));
  EXPECT_EQ(flagsOf(), (std::vector<std::uint32_t>{RENAME_EXCHANGE}));
  // 0 means that no parent was ever recorded for this item; the lookup did not set one.
  EXPECT_EQ(item(over)->attributes()->parentID(), 0u) << "an exchange that failed moves nothing";

  forgetSent();
  ASSERT_TRUE(host().renameItem(fsVolume(), moved, root(), name("a"), name("c"), root()).ok());
  ASSERT_TRUE(host().renameItem(fsVolume(), moved, root(), name("c"), name("d"), root()).ok());
  // The first rename asks with the flag, is refused and succeeds without it. That success settles
  // the matter, so the second rename goes out with 0 at once.
  EXPECT_EQ(flagsOf(), (std::vector<std::uint32_t>{RENAME_NOREPLACE, 0, 0}));
  EXPECT_EQ(item(moved)->attributes()->parentID(), 2u);
}

// ---- Access checks ----------------------------------------------------------------

struct AccessCase {
  // `requested` is what FSKit asks for; `inhibited` and `granted` are the masks expected in the
  // ACCESS request without and with INIT_EXTENDED_ACCESS in the INIT answer.
  fskit::FSAccessMask requested;
  std::uint32_t inhibited;
  std::uint32_t granted;
};
// With extended access the finer bits are added to the R_OK, W_OK and X_OK ones and do not replace
// them. Two requested rights give the union of both. takeOwnership has no basic counterpart, so it
// sends 0 without the extension, and the last row has a right that maps to nothing in either case.
const std::vector<AccessCase> kAccessCases{
    {fskit::FSAccess::readData, R_OK, R_OK | 0x200},
    {fskit::FSAccess::deleteItem, W_OK, W_OK | 0x1000},
    {fskit::FSAccess::execute, X_OK, X_OK | 0x800},
    {fskit::FSAccess::takeOwnership, 0, 0x200000},
    {fskit::FSAccess::readAttributes | fskit::FSAccess::writeAttributes, R_OK | W_OK, R_OK | W_OK | 0x8000 | 0x10000},
    {1, 0, 0},
};

// Runs the same table twice, once for each INIT answer. The flag is fixed while loading, so each
// test loads the volume itself.
class AccessChecks : public ScriptedOperations {
protected:
  // Left empty on purpose: the inherited version would load the volume without the flag before
  // check() can choose.
  void SetUp() override {}
  void check(bool extended) {
    // Must come before the lookup, which needs a loaded volume.
    loadWith(extended ? INIT_EXTENDED_ACCESS : 0);
    auto file = lookedUp("f", 90, S_IFREG | 0644);
    onEmpty(FUSE_ACCESS);
    for (const auto& c : kAccessCases) {
      auto answer = host().checkAccess(fsVolume(), file, c.requested);
      ASSERT_TRUE(answer.ok());
      EXPECT_TRUE(answer.value());
    }
    // One request per row, including those whose mask is 0: an empty mask is still sent and not
    // answered by the module.
    auto requests = sent();
    ASSERT_EQ(requests.size(), kAccessCases.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header.opcode, FUSE_ACCESS);
      EXPECT_EQ(requests[i].header.nodeid, 90u);
      EXPECT_EQ(requests[i].record<fuse_access_in>().mask,
                extended ? kAccessCases[i].granted : kAccessCases[i].inhibited)
          << "requested " << kAccessCases[i].requested;
    }
  }
};

TEST_F(AccessChecks, MasksWithExtendedAccessInhibited) { check(false); }
TEST_F(AccessChecks, MasksWithExtendedAccessGranted) { check(true); }

TEST_F(ScriptedOperations, AccessAnswersMapRefusalsToFalse) {
  auto file = lookedUp("f", 90, S_IFREG | 0644);
  // An empty `failure` means that the call itself succeeds and answers false; otherwise FSKit gets
  // this error.
  struct Case {
    int error;
    std::optional<fskit::Error> failure;
  };
  // EACCES, ETXTBSY and EROFS are refusals and so a proper answer of false. ENOSYS says that the
  // check does not exist and becomes ENOTSUP. EIO is a real failure and is passed on.
  for (const Case& c : std::vector<Case>{{EACCES, {}}, {ETXTBSY, {}}, {EROFS, {}}, {ENOSYS, posix(ENOTSUP)},
                                         {EIO, posix(EIO)}}) {
    SCOPED_TRACE(c.error);
    onError(FUSE_ACCESS, c.error);
    auto answer = host().checkAccess(fsVolume(), file, fskit::FSAccess::writeData);
    EXPECT_FALSE(answer.value());
    EXPECT_EQ(answer.error, c.failure);
  }
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::debug, "checkAccess() has been called"));
}

// ---- Open and close ----------------------------------------------------------------

TEST_F(ScriptedOperations, OpenFlagsFollowTypeAndModes) {
  // `mode` gives the item its type; `opcode` and `flags` are what the open must send for it.
  struct Case {
    const char* what;
    std::uint32_t mode;
    fskit::FSVolumeOpenModes modes;
    std::uint32_t opcode;
    std::uint32_t flags;
  };
  const auto read = fskit::FSVolumeOpenMode::read, write = fskit::FSVolumeOpenMode::write;
  // Directories send no flags, whatever the modes. A symbolic link is opened as itself through
  // O_PATH and O_NOFOLLOW, so its target is not followed.
  std::vector<Case> cases{
      {"file r", S_IFREG, read, FUSE_OPEN, O_RDONLY},
      {"file w", S_IFREG, write, FUSE_OPEN, O_WRONLY},
      {"file rw", S_IFREG, read | write, FUSE_OPEN, O_RDWR},
      {"link r", S_IFLNK, read, FUSE_OPEN, O_RDONLY | O_PATH | O_NOFOLLOW},
      {"directory rw", S_IFDIR, read | write, FUSE_OPENDIR, 0},
  };
  std::uint64_t node = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto target = lookedUp("x", ++node, c.mode | 0644);
    onRecord(c.opcode, fuse_open_out{5, 0, 0});
    ASSERT_TRUE(host().openItem(fsVolume(), target, c.modes).ok());
    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header.opcode, c.opcode);
    EXPECT_EQ(requests[0].header.nodeid, node);
    EXPECT_EQ(requests[0].record<fuse_open_in>().flags, c.flags);
  }
  // Only files, links and directories are opened; a fifo is refused with EPERM for open and close
  // alike, without a request.
  auto fifo = lookedUp("p", 300, S_IFIFO | 0644);
  EXPECT_EQ(*host().openItem(fsVolume(), fifo, read).error, posix(EPERM));
  EXPECT_EQ(*host().closeItem(fsVolume(), fifo, 0).error, posix(EPERM));
  EXPECT_TRUE(sent().empty());
}

TEST_F(ScriptedOperations, OneSharedHandleThatAllowsEveryOpenMode) {
  // Follows one file through a reader, a second reader and a writer, and then their three closes.
  // The module holds one handle for all of them and replaces it when it is too narrow.
  const auto read = fskit::FSVolumeOpenMode::read, write = fskit::FSVolumeOpenMode::write;
  auto file = opened("f", 210, S_IFREG | 0644, 0x10, read);
  // A second reader shares the handle.
  ASSERT_TRUE(host().openItem(fsVolume(), file, read).ok());
  EXPECT_TRUE(sent().empty());
  // The second open only raises the count, which decides when the handle may be released.
  EXPECT_EQ(item(file)->fh()->count, 2);
  // A writer gets a handle opened for both, and the reading one goes.
  onRecord(FUSE_OPEN, fuse_open_out{0x20, 0, 0});
  onEmpty(FUSE_RELEASE);
  ASSERT_TRUE(host().openItem(fsVolume(), file, write).ok());
  // The new handle is opened before the old one is released, so the readers are not left without
  // one if the OPEN fails.
  auto requests = sent(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header.opcode, FUSE_OPEN);
  // O_RDWR although only writing was asked for, because the two readers move to this handle as
  // well.
  EXPECT_EQ(requests[0].record<fuse_open_in>().flags, std::uint32_t(O_RDWR));
  EXPECT_EQ(requests[1].header.opcode, FUSE_RELEASE);
  EXPECT_EQ(requests[1].record<fuse_release_in>().fh, 0x10u);
  auto handle = item(file)->fh();
  EXPECT_EQ(handle->fileDescriptor, 0x20u);
  // Two readers carried over and the writer.
  EXPECT_EQ(handle->count, 3);
  EXPECT_EQ(handle->modes, read | write);

  // Writes go through the new handle.
  onRecord(FUSE_WRITE, fuse_write_out{3, 0});
  forgetSent();
  ASSERT_EQ(host().write(fsVolume(), fskit::Data(std::string_view("abc")), file, 0).value(), 3);
  EXPECT_EQ(sent()[0].record<fuse_write_in>().fh, 0x20u);

  // Three closes; a full close too early is a mismatch.
  forgetSent();
  ASSERT_TRUE(host().closeItem(fsVolume(), file, read).ok());
  // A close with mode 0 says that nobody is left, yet two opens are still counted. The call
  // answers EIO but is counted, so the next full close brings the count from 1 to 0 and releases
  // the handle.
  auto early = host().closeItem(fsVolume(), file, 0);
  EXPECT_EQ(*early.error, posix(EIO));
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::error, "Mismatch of open and close calls"));
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE(host().closeItem(fsVolume(), file, 0).ok());
  auto release = sent(1)[0];
  EXPECT_EQ(release.header.opcode, FUSE_RELEASE);
  EXPECT_EQ(release.record<fuse_release_in>().fh, 0x20u);
  // The flags of the replacing handle, not those of the first one.
  EXPECT_EQ(release.record<fuse_release_in>().flags, std::uint32_t(O_RDWR));
  EXPECT_FALSE(item(file)->fh());
}

// Opens for appending share a handle opened with O_APPEND, which their writes and flushes
// use; it goes with the last of them. The others keep theirs.
TEST_F(ScriptedOperations, OpensForAppendingShareAHandleOfTheirOwn) {
  // Begins with an ordinary reader on 0x10 and adds two appenders, who share 0x20, so each later
  // request can be told apart by its handle.
  const auto read = fskit::FSVolumeOpenMode::read, write = fskit::FSVolumeOpenMode::write,
             append = fskit::FSVolumeOpenMode::append;
  auto file = opened("f", 230, S_IFREG | 0644, 0x10, read);
  onRecord(FUSE_OPEN, fuse_open_out{0x20, 0, 0});
  ASSERT_TRUE(host().openItem(fsVolume(), file, write | append).ok());
  ASSERT_TRUE(host().openItem(fsVolume(), file, write | append).ok());
  auto requests = sent();
  // One OPEN for two appenders: the second shares the first one's handle.
  ASSERT_EQ(requests.size(), 1u);
  // Not widened to O_RDWR, as the shared handle would be, since the reader keeps its own handle.
  EXPECT_EQ(requests[0].record<fuse_open_in>().flags, std::uint32_t(O_WRONLY | O_APPEND));
  EXPECT_EQ(item(file)->sharedFH()->fileDescriptor, 0x10u);
  EXPECT_EQ(item(file)->appendFH()->fileDescriptor, 0x20u);

  onRecord(FUSE_WRITE, fuse_write_out{3, 0});
  onEmpty(FUSE_FLUSH);
  // `call` performs the operation on the host; `fh` is the handle the one request it sends must
  // carry.
  struct Use {
    const char* what;
    std::function<bool()> call;
    std::uint32_t opcode;
    std::uint64_t fh;
  };
  const Use uses[] = {
      {"an append", [&] { return host().appendContents(fsVolume(), fskit::Data(std::string_view("abc")), file, 0).ok(); },
       FUSE_WRITE, 0x20},
      {"a write", [&] { return host().write(fsVolume(), fskit::Data(std::string_view("abc")), file, 0).ok(); },
       FUSE_WRITE, 0x10},
      {"an appender's flush", [&] { return host().flushItem(fsVolume(), file, write | append).ok(); }, FUSE_FLUSH, 0x20},
      {"a reader's flush", [&] { return host().flushItem(fsVolume(), file, read).ok(); }, FUSE_FLUSH, 0x10},
  };
  for (const Use& use : uses) {
    SCOPED_TRACE(use.what);
    forgetSent();
    ASSERT_TRUE(use.call());
    auto one = sent(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].header.opcode, use.opcode);
    // fh leads both records.
    EXPECT_EQ(one[0].record<std::uint64_t>(), use.fh);
  }

  // A close that keeps appending keeps both; the last appender's close releases its handle only.
  forgetSent();
  onEmpty(FUSE_RELEASE);
  // The first of the two appenders leaves. The modes that remain still include append, so nothing
  // is released yet.
  ASSERT_TRUE(host().closeItem(fsVolume(), file, read | write | append).ok());
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE(host().closeItem(fsVolume(), file, read).ok());
  requests = sent(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header.opcode, FUSE_RELEASE);
  EXPECT_EQ(requests[0].record<fuse_release_in>().fh, 0x20u);
  EXPECT_FALSE(item(file)->appendFH());
  ASSERT_TRUE(host().closeItem(fsVolume(), file, 0).ok());
  // The baseline has not moved, so this RELEASE is the second one after that of 0x20.
  EXPECT_EQ(sent(2).back().record<fuse_release_in>().fh, 0x10u);
  EXPECT_FALSE(item(file)->fh());
}

TEST_F(ScriptedOperations, ClosesThatKeepModesNeverStrandTheHandle) {
  // Opened once and then closed twice with reading kept. The count stops at 0 instead of going
  // below, and the handle stays because a mode is still in use.
  auto file = opened("f", 220, S_IFREG | 0644, 0x30);
  ASSERT_TRUE(host().closeItem(fsVolume(), file, fskit::FSVolumeOpenMode::read).ok());
  ASSERT_TRUE(host().closeItem(fsVolume(), file, fskit::FSVolumeOpenMode::read).ok());
  EXPECT_EQ(item(file)->fh()->count, 0);
  onEmpty(FUSE_RELEASE);
  // Mode 0 releases the handle although the count is already 0; otherwise it would stay open in
  // the file system.
  ASSERT_TRUE(host().closeItem(fsVolume(), file, 0).ok());
  EXPECT_EQ(opcodes(1), (std::vector<std::uint32_t>{FUSE_RELEASE}));
  EXPECT_FALSE(item(file)->fh());
  // Closing what is not open does nothing.
  ASSERT_TRUE(host().closeItem(fsVolume(), file, 0).ok());
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_TRUE(log_.contains("fsmodule", oslog::Level::debug, "close name=\"f\" modes=-"));
}

// ---- Read and write ----------------------------------------------------------------

TEST_F(ScriptedOperations, ReadsInChunksUntilShortOrDone) {
  auto file = opened("f", 230, S_IFREG | 0644, 0x40);
  // Each answer carries the file's bytes at its offset: a byte says where it lies.
  auto at = [](std::uint64_t offset) { return std::byte((offset * 7 + (offset >> 20)) % 251); };
  // 0 switches the short answers off. Otherwise each READ at or beyond this offset gets 200 bytes.
  auto shortAfter = std::make_shared<std::atomic<std::uint32_t>>(0);
  on(FUSE_READ, [shortAfter, at](Peer& peer, const Received& request) {
    auto in = request.record<fuse_read_in>();
    std::uint32_t size = in.size;
    if (*shortAfter && in.offset >= *shortAfter) size = 200;
    Bytes bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) bytes[i] = at(in.offset + i);
    peer.reply(request.header.unique, 0, bytes);
  });
  std::vector<std::byte> buffer(3 * kMiB);
  auto whole = host().read(fsVolume(), file, 0, 3 * kMiB, buffer);
  ASSERT_EQ(whole.value(), 3 * kMiB);
  // Every chunk where it belongs in FSKit's buffer.
  std::size_t misplaced = 0;
  // Counts instead of checking byte by byte, so a misplaced chunk gives one failure and not a
  // million.
  for (std::size_t i = 0; i < buffer.size(); ++i) misplaced += buffer[i] != at(i);
  EXPECT_EQ(misplaced, 0u);
  auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto in = requests[i].record<fuse_read_in>();
    EXPECT_EQ(requests[i].header.opcode, FUSE_READ);
    EXPECT_EQ(in.fh, 0x40u);
    EXPECT_EQ(in.offset, i * kMiB);
    EXPECT_EQ(in.size, kMiB);
  }
  // A short second chunk ends the read.
  forgetSent();
  *shortAfter = kMiB;
  // The chunk at 0 is full and the one at 1 MiB brings 200 bytes. That is taken as the end of the
  // file, so the third chunk is not asked for.
  EXPECT_EQ(host().read(fsVolume(), file, 0, 3 * kMiB, buffer).value(), kMiB + 200);
  EXPECT_EQ(sent().size(), 2u);
  // Never more than FSKit's buffer holds, whatever length it names.
  forgetSent();
  std::vector<std::byte> small(10);
  // The length is cut to the buffer's 10 bytes before the request is made. Offset 5 lies below the
  // short-answer limit, so the answer is full.
  EXPECT_EQ(host().read(fsVolume(), file, 5, 4096, small).value(), 10);
  EXPECT_EQ(sent()[0].record<fuse_read_in>().size, 10u);
  EXPECT_EQ(sent()[0].record<fuse_read_in>().offset, 5u);
  // Length 0 sends nothing; a reply longer than asked is EIO.
  forgetSent();
  EXPECT_EQ(host().read(fsVolume(), file, 0, 0, small).value(), 0);
  EXPECT_TRUE(sent().empty());
  // Eleven bytes for ten asked: copying them would run past the buffer, so the whole answer is
  // refused.
  onBytes(FUSE_READ, Bytes(11));
  EXPECT_EQ(*host().read(fsVolume(), file, 0, 10, small).error, posix(EIO));
}

TEST_F(ScriptedOperations, WritesInChunksOfTheCallersBytes) {
  auto file = opened("f", 240, S_IFREG | 0644, 0x50, fskit::FSVolumeOpenMode::write);
  std::vector<std::byte> contents(3 * kMiB);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = std::byte(i % 251);
  // 0 makes the handler confirm what it was sent; any other value is reported as the count
  // written.
  auto report = std::make_shared<std::atomic<std::uint32_t>>(0);
  on(FUSE_WRITE, [report](Peer& peer, const Received& request) {
    auto in = request.record<fuse_write_in>();
    peer.replyRecord(request.header.unique, fuse_write_out{*report ? report->load() : in.size, 0});
  });
  // Starts at offset 7, so the chunks are cut from the data and not aligned to the file: they go
  // to 7, 7 + 1 MiB and 7 + 2 MiB.
  ASSERT_EQ(host().write(fsVolume(), fskit::Data(contents), file, 7).value(), 3 * kMiB);
  auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto in = requests[i].record<fuse_write_in>();
    EXPECT_EQ(in.fh, 0x50u);
    EXPECT_EQ(in.offset, 7 + i * kMiB);
    EXPECT_EQ(in.size, kMiB);
    // The write record takes 40 bytes, and the data follows it directly.
    ASSERT_EQ(requests[i].body.size(), 40u + kMiB);
    EXPECT_TRUE(std::equal(requests[i].body.begin() + 40, requests[i].body.end(), contents.begin() + i * kMiB));
  }
  // A short write ends the call; a count beyond the chunk is EIO.
  forgetSent();
  *report = 4096;
  // 4096 of the first 1 MiB were taken. Going on with the second chunk would leave a gap, so the
  // call returns 4096.
  EXPECT_EQ(host().write(fsVolume(), fskit::Data(contents), file, 0).value(), 4096);
  EXPECT_EQ(sent().size(), 1u);
  *report = 11;
  EXPECT_EQ(*host().write(fsVolume(), fskit::Data(std::string_view("0123456789")), file, 0).error, posix(EIO));
  // Not open: EIO before anything is sent.
  auto closed = lookedUp("c", 241, S_IFREG | 0644);
  std::vector<std::byte> buffer(4);
  // Neither call has a byte to move and both still answer EIO: whether the item is open is checked
  // before the length.
  EXPECT_EQ(*host().write(fsVolume(), fskit::Data(), closed, 0).error, posix(EIO));
  EXPECT_EQ(*host().read(fsVolume(), closed, 0, 0, buffer).error, posix(EIO));
  EXPECT_TRUE(sent().empty());
}

struct WriteLimitCase {
  std::uint32_t maxWrite; // in the INIT answer
  std::uint32_t chunk;    // the largest WRITE the module may send
};

// A file system may size its buffers by the max_write it answered; the module's own
// 1 MiB stays the upper bound, and 0 states no limit.
class WriteLimits : public ScriptedOperations, public ::testing::WithParamInterface<WriteLimitCase> {
protected:
  // max_write is part of the INIT answer, so it has to be known before the volume is loaded.
  void SetUp() override { loadWith(0, GetParam().maxWrite); }
};

TEST_P(WriteLimits, NoWriteIsLargerThanTheFileSystemTakes) {
  const std::uint32_t limit = GetParam().chunk;
  auto file = opened("f", 250, S_IFREG | 0644, 0x51, fskit::FSVolumeOpenMode::write);
  // Two MiB and three bytes, so each limit leaves a shorter last chunk.
  std::vector<std::byte> contents(2 * kMiB + 3);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = std::byte(i % 241);
  // The file system refuses what would not fit its buffer, as one that checks would.
  on(FUSE_WRITE, [limit](Peer& peer, const Received& request) {
    auto in = request.record<fuse_write_in>();
    if (in.size > limit) return peer.reply(request.header.unique, -EINVAL);
    peer.replyRecord(request.header.unique, fuse_write_out{in.size, 0});
  });
  ASSERT_EQ(host().write(fsVolume(), fskit::Data(contents), file, 7).value(),
            static_cast<std::int64_t>(contents.size()));
  auto requests = sent();
  // Rounded up: a limit of 4096 gives 512 full writes and one of 3 bytes, 513 in all; 100000 gives
  // 21, and 1 MiB gives 3.
  ASSERT_EQ(requests.size(), (contents.size() + limit - 1) / limit);
  std::size_t at = 0;
  for (const auto& request : requests) {
    auto in = request.record<fuse_write_in>();
    // Full chunks up to the last, which carries the rest. Together with the offset check this
    // rules out gaps and overlaps.
    ASSERT_EQ(in.size, std::min<std::size_t>(limit, contents.size() - at));
    ASSERT_EQ(in.offset, 7 + at);
    ASSERT_EQ(request.body.size(), 40u + in.size);
    ASSERT_TRUE(std::equal(request.body.begin() + 40, request.body.end(), contents.begin() + static_cast<std::ptrdiff_t>(at)));
    at += in.size;
  }
  EXPECT_EQ(at, contents.size());
}

// Two limits below 1 MiB are taken as they are, one of them not a power of two. 0 and 16 MiB both
// end at 1 MiB.
INSTANTIATE_TEST_SUITE_P(MaxWrite, WriteLimits,
                         ::testing::Values(WriteLimitCase{4096, 4096}, WriteLimitCase{100000, 100000},
                                           WriteLimitCase{0, kMiB}, WriteLimitCase{16 * kMiB, kMiB}),
                         [](const ::testing::TestParamInfo<WriteLimitCase>& info) {
                           // The test's name comes from the answered value and not from the chunk,
                           // since two rows have the same chunk and names must be unique.
                           return "MaxWrite" + std::to_string(info.param.maxWrite);
                         });

TEST_F(ScriptedOperations, AWriteAfterACloseReleasedTheHandleSendsNothing) {
  auto file = opened("f", 245, S_IFREG | 0644, 0x60, fskit::FSVolumeOpenMode::write);
  auto other = lookedUp("g", 246, S_IFREG | 0644);
  // The RELEASE is answered only once the GETATTR below comes: until then the
  // close holds the item and the write waits for it.
  struct Deferred {
    std::mutex lock;
    std::optional<std::uint64_t> release;
  };
  // Shared with both handlers by value, as they stay registered after this body ends.
  auto deferred = std::make_shared<Deferred>();
  // Only remembers the request's number. The handler returns without a reply, so the peer can go
  // on to read the GETATTR.
  on(FUSE_RELEASE, [deferred](Peer&, const Received& request) {
    std::lock_guard guard(deferred->lock);
    deferred->release = request.header.unique;
  });
  on(FUSE_GETATTR, [deferred](Peer& peer, const Received& request) {
    std::lock_guard guard(deferred->lock);
    if (deferred->release) peer.reply(*deferred->release, 0);
    peer.replyRecord(request.header.unique, attrOut(246, S_IFREG | 0644));
  });
  fskit::Outcome<> closed;
  // The close does not return before the RELEASE is answered, hence a thread of its own.
  std::thread closing([&] { closed = host().closeItem(fsVolume(), file, 0); });
  sent(1); // the RELEASE is out; the close holds the item
  fskit::Outcome<std::int64_t> written;
  std::thread writing([&] { written = host().write(fsVolume(), fskit::Data(std::string_view("x")), file, 0); });
  // Asks about another item, because a request for "f" would wait behind the close, and then
  // nothing would ever answer the RELEASE.
  ASSERT_TRUE(host().getAttributes(fsVolume(), other).ok());
  closing.join();
  writing.join();
  ASSERT_TRUE(closed.ok());
  // When the write gets the item, the handle is gone, so it must look for the handle after waiting
  // and not before. Using one read earlier would send a WRITE on a released handle.
  EXPECT_EQ(*written.error, posix(EIO));
  EXPECT_EQ(opcodes(), (std::vector<std::uint32_t>{FUSE_RELEASE, FUSE_GETATTR}));
}

// ---- Extended attributes -------------------------------------------------------------

TEST_F(ScriptedOperations, ExtendedAttributesAskForTheSizeFirst) {
  // Lists and values are fetched in two steps: a request with size 0 gets the length needed, and a
  // second one with that length gets the bytes.
  auto file = lookedUp("f", 250, S_IFREG | 0644);
  on(FUSE_LISTXATTR, [](Peer& peer, const Received& request) {
    auto in = request.record<fuse_getxattr_in>();
    // 16 bytes with a zero byte in front and two in the middle. The empty names between them are
    // skipped, which leaves two.
    Bytes names = textBytes(std::string_view("\0user.a\0\0user.b\0", 16));
    if (in.size == 0) peer.replyRecord(request.header.unique, fuse_getxattr_out{16, 0});
    else peer.reply(request.header.unique, 0, names);
  });
  auto list = host().xattrs(fsVolume(), file);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value().size(), 2u);
  EXPECT_EQ(*list.value()[0]->string(), "user.a");
  EXPECT_EQ(*list.value()[1]->string(), "user.b");
  auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.size(), 16u);
  EXPECT_EQ(requests[0].record<fuse_getxattr_in>().size, 0u);
  // Exactly the announced length is asked for.
  EXPECT_EQ(requests[1].record<fuse_getxattr_in>().size, 16u);

  forgetSent();
  on(FUSE_GETXATTR, [](Peer& peer, const Received& request) {
    auto in = request.record<fuse_getxattr_in>();
    if (in.size == 0) peer.replyRecord(request.header.unique, fuse_getxattr_out{10, 0});
    else peer.reply(request.header.unique, 0, textBytes("0123456789"));
  });
  auto value = host().xattr(fsVolume(), name("user.v"), file);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), fskit::Data(std::string_view("0123456789")));
  requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header.opcode, FUSE_GETXATTR);
    // The attribute's name follows the 16-byte record in both steps; the second request has to
    // name it again.
    EXPECT_EQ(Bytes(request.body.begin() + 16, request.body.end()), nameBytes("user.v"));
  }
  EXPECT_EQ(requests[1].record<fuse_getxattr_in>().size, 10u);
  EXPECT_EQ(requests[1].record<fuse_getxattr_in>().position, 0u);

  // Nothing to fetch: one request each.
  forgetSent();
  // A length of 0 means that there is nothing to fetch. A second request with size 0 would only
  // ask for the length once more.
  onRecord(FUSE_LISTXATTR, fuse_getxattr_out{0, 0});
  onRecord(FUSE_GETXATTR, fuse_getxattr_out{0, 0});
  EXPECT_TRUE(host().xattrs(fsVolume(), file).value().empty());
  EXPECT_TRUE(host().xattr(fsVolume(), name("user.v"), file).value().empty());
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(ScriptedOperations, SettingAndRemovingExtendedAttributes) {
  auto file = lookedUp("f", 260, S_IFREG | 0644);
  onEmpty(FUSE_SETXATTR);
  onEmpty(FUSE_REMOVEXATTR);
  // The flags that a set with this policy must carry.
  struct Case {
    fskit::FSSetXattrPolicy policy;
    std::uint32_t flags;
  };
  auto value = fskit::Data(std::string_view("val"));
  // The policy 9 is none of the known ones and is treated like alwaysSet, with no flags.
  for (const Case& c : std::vector<Case>{{fskit::FSSetXattrPolicy::alwaysSet, 0},
                                         {fskit::FSSetXattrPolicy::mustCreate, XATTR_CREATE},
                                         {fskit::FSSetXattrPolicy::mustReplace, XATTR_REPLACE},
                                         {static_cast<fskit::FSSetXattrPolicy>(9), 0}}) {
    forgetSent();
    ASSERT_TRUE(host().setXattr(fsVolume(), name("user.k"), value, file, c.policy).ok());
    auto request = sent()[0];
    EXPECT_EQ(request.header.opcode, FUSE_SETXATTR);
    auto in = request.record<fuse_setxattr_in>();
    EXPECT_EQ(in.size, 3u);
    EXPECT_EQ(in.flags, c.flags);
    EXPECT_EQ(in.position, 0u);
    // The name has its terminator and the value has none; its end is given by the size field, 3
    // for "val".
    EXPECT_EQ(Bytes(request.body.begin() + 16, request.body.end()), nameBytes("user.k") + textBytes("val"));
  }
  // A delete is a delete, not a set to nothing.
  forgetSent();
  ASSERT_TRUE(host().setXattr(fsVolume(), name("user.k"), std::nullopt, file, fskit::FSSetXattrPolicy::remove).ok());
  auto removal = sent()[0];
  EXPECT_EQ(removal.header.opcode, FUSE_REMOVEXATTR);
  EXPECT_EQ(removal.body, nameBytes("user.k"));
  // A set without a value is EINVAL, nothing sent.
  forgetSent();
  // A missing value is not the same as an empty one, so it is refused instead of storing an
  // attribute of length 0.
  EXPECT_EQ(*host().setXattr(fsVolume(), name("user.k"), std::nullopt, file, fskit::FSSetXattrPolicy::alwaysSet).error,
            posix(EINVAL));
  EXPECT_TRUE(sent().empty());
}

TEST_F(ScriptedOperations, ExtendedAttributeFailuresAreTranslated) {
  auto file = lookedUp("f", 270, S_IFREG | 0644);
  // ENOSYS means that the file system has no extended attributes and is turned into ENOTSUP.
  // ENODATA, a missing attribute, is passed on as it is.
  onError(FUSE_LISTXATTR, ENOSYS);
  onError(FUSE_SETXATTR, ENOSYS);
  onError(FUSE_GETXATTR, ENODATA);
  EXPECT_EQ(*host().xattrs(fsVolume(), file).error, posix(ENOTSUP));
  EXPECT_EQ(*host().setXattr(fsVolume(), name("a"), fskit::Data(), file, fskit::FSSetXattrPolicy::alwaysSet).error,
            posix(ENOTSUP));
  EXPECT_EQ(*host().xattr(fsVolume(), name("a"), file).error, posix(ENODATA));

  // The second answer shorter than announced: ENXIO.
  on(FUSE_GETXATTR, [](Peer& peer, const Received& request) {
    // Announces 10 bytes and then sends 5, as when the value changes between the two steps.
    if (request.record<fuse_getxattr_in>().size == 0) peer.replyRecord(request.header.unique, fuse_getxattr_out{10, 0});
    else peer.reply(request.header.unique, 0, textBytes("short"));
  });
  EXPECT_EQ(*host().xattr(fsVolume(), name("a"), file).error, posix(ENXIO));

  // A size beyond what the volume takes is refused before anything is fetched.
  forgetSent();
  // The announced length decides how much would be asked for and held, so it is checked first. 1
  // << 25 is 32 MiB; for both calls only the size request is sent.
  onRecord(FUSE_LISTXATTR, fuse_getxattr_out{0xFFFFFFF0u, 0});
  onRecord(FUSE_GETXATTR, fuse_getxattr_out{1u << 25, 0});
  EXPECT_EQ(*host().xattrs(fsVolume(), file).error, posix(E2BIG));
  EXPECT_EQ(*host().xattr(fsVolume(), name("a"), file).error, posix(E2BIG));
  EXPECT_EQ(sent().size(), 2u);
}

// ---- The store's side of reclaim ------------------------------------------------------

TEST(ItemStoreLending, AReclaimLeavesTheLookupsOfAReplyStillOnItsWay) {
  // Works on a store without a volume. It tells lookups FSKit already holds from those lent to a
  // reply on its way, because a reclaim may give back the former only.
  Item::Store store;
  ItemRef held = store.get(9, nullptr);
  ItemRef lent = store.lend(9, nullptr); // a lookup found it again; its reply has not reached FSKit
  ASSERT_EQ(held, lent);
  auto reclaimed = store.reclaim(*held);
  // Two lookups are counted and one is given back, the one from get(). The lent one keeps the item
  // in the store, or the reply would hand FSKit an item that is gone.
  EXPECT_EQ(reclaimed.lookups, 1);
  EXPECT_FALSE(reclaimed.removed);
  EXPECT_EQ(store.lookups(9), 1);
  bool delivered = false;
  // Runs the callback and counts the lent lookup as held from then on, so the next reclaim takes
  // it and removes the item.
  store.deliver({lent}, [&] { delivered = true; });
  EXPECT_TRUE(delivered);
  reclaimed = store.reclaim(*lent);
  EXPECT_EQ(reclaimed.lookups, 1);
  EXPECT_TRUE(reclaimed.removed);
  // The item is no longer in the store, so a second reclaim throws instead of giving lookups back
  // twice.
  EXPECT_THROW(store.reclaim(*lent), Item::Store::Error);
  // A FORGET that could not be sent gives its lookups back.
  store.restore(lent, 3);
  EXPECT_EQ(store.lookups(9), 3);
  // The same object is back under its identifier, not a new one.
  EXPECT_EQ(store.get(9, nullptr), lent);
}

} // namespace
} // namespace ZVFSModule::testing
