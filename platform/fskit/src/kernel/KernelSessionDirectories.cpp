// Directory listings, with and without the entries' attributes.
#include "AttributeConversion.h"
#include "KernelEntryPacker.h"
#include "KernelSession.h"
#include "RequestBody.h"
#include "KernelRecords.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fskit::kernel {

namespace {

// The kernel's mark for an entry whose inode number nobody knows.
constexpr std::uint64_t unknownIno = 0xffffffff;

int codeOf(const std::optional<Error>& error) { return error ? errorNumber(*error) : EIO; }

std::uint32_t direntType(FSItemType type) { return type == FSItemType::unknown ? 0 : fileTypeBits(type) >> 12; }

// Appends one record; `entry` is null for a plain listing.
void append(std::vector<std::byte>& buffer, std::string_view name, std::uint64_t ino, std::uint64_t off,
            std::uint32_t type, const fuse_entry_out* entry) {
  std::size_t start = buffer.size();
  std::size_t size = KernelEntryPacker::recordSize(name.size(), entry != nullptr);
  buffer.resize(start + size);
  std::byte* at = buffer.data() + start;
  if (entry) {
    std::memcpy(at, entry, sizeof *entry);
    at += sizeof *entry;
  }
  fuse_dirent dirent{};
  dirent.ino = ino;
  dirent.off = off;
  dirent.namelen = static_cast<std::uint32_t>(name.size());
  dirent.type = type;
  std::memcpy(at, &dirent, FUSE_NAME_OFFSET);
  std::memcpy(at + FUSE_NAME_OFFSET, name.data(), name.size());
}

std::string_view textOf(const FSFileNameRef& name) {
  return std::string_view(reinterpret_cast<const char*>(name->data().data()), name->data().size());
}

} // namespace

void KernelSession::readdir(const KernelRequestRef& request, Body bytes, bool plus) {
  RequestBody body(bytes);
  fuse_read_in in{};
  if (!body.take(in)) return void(replyError(request, EINVAL));
  auto open = handle(in.fh);
  if (!open || !open->directory) return void(replyError(request, EBADF));
  sendEntries(request, open, in.offset, in.size, plus);
}

void KernelSession::leaveOut(OpenHandle& open, const std::vector<HeldFile>& held) {
  for (const auto& file : held) {
    if (file.number != 0 && std::find(open.leftOut.begin(), open.leftOut.end(), file.number) == open.leftOut.end())
      open.leftOut.push_back(file.number);
  }
}

void KernelSession::sendEntries(const KernelRequestRef& request, const std::shared_ptr<OpenHandle>& open,
                                std::uint64_t offset, std::uint32_t requested, bool plus) {
  std::size_t size = std::min<std::size_t>(requested, 1u << 20);
  std::uint64_t base = 0;
  FSDirectoryCookie cookie = FSDirectoryCookieInitial;
  FSDirectoryVerifier verifier = FSDirectoryVerifierInitial;
  // The volume may read the directory now and give later parts from that: a file held now is
  // left out of them too, even once its hold is closed.
  auto heldNow = heldIn(open->nodeid);
  {
    std::lock_guard guard(open->listing);
    leaveOut(*open, heldNow);
    // An offset this handle never gave out, or the end the volume just reached: nothing
    // follows it. (A name added since may or may not show, as on any directory.)
    if (offset >= open->positions.size() || (open->end != 0 && offset == open->end)) return void(reply(request, {}));
    base = std::max<std::uint64_t>(offset, 2);
    cookie = open->positions[base];
    verifier = open->verifier;
  }
  auto buffer = std::make_shared<std::vector<std::byte>>();
  buffer->reserve(size);
  fuse_entry_out none{};
  if (offset < 2) {
    // The numbers stat shows; a directory the table cannot place keeps the kernel's ids.
    auto numbers = nodes_.listingNumbers(open->nodeid);
    std::uint64_t ids[] = {numbers.self ? numbers.self : open->nodeid,
                           numbers.parent ? numbers.parent : FUSE_ROOT_ID};
    for (std::uint64_t position = offset; position < 2; ++position) {
      std::string_view name = position == 0 ? "." : "..";
      if (buffer->size() + KernelEntryPacker::recordSize(name.size(), plus) > size) break;
      append(*buffer, name, ids[position], position + 1, DT_DIR, plus ? &none : nullptr);
    }
  }
  if (offset < 2 && buffer->empty()) return void(replyError(request, EINVAL));
  auto packer = std::make_shared<KernelEntryPacker>(size - std::min(size, buffer->size()), plus);
  static const auto allAttributes = std::make_shared<FSItemGetAttributesRequest>(~FSItemAttributeMask{0});
  auto self = shared_from_this();
  invoke<FSDirectoryVerifier>(
      [&](Reply<FSDirectoryVerifier> reply) {
        operations_->enumerateDirectory(open->item, cookie, verifier, plus ? allAttributes : nullptr, packer,
                                        std::move(reply));
      },
      [self, request, open, packer, buffer, base, plus](FSDirectoryVerifier next, std::optional<Error> error) {
        if (error) return void(self->replyError(request, codeOf(error)));
        auto& entries = packer->entries();
        // A file held after a rename replaced it has no name on a disk: left out under the one
        // the volume keeps it by, and never made a node of the kernel by this listing.
        auto held = std::make_shared<std::vector<HeldFile>>(self->heldIn(open->nodeid));
        std::vector<std::uint64_t> leftOut;
        {
          std::lock_guard guard(open->listing);
          open->verifier = next;
          open->positions.resize(base + 1);
          for (const auto& entry : entries) open->positions.push_back(entry.nextCookie);
          open->end = packer->full() ? 0 : open->positions.size() - 1;
          leaveOut(*open, *held);
          leftOut = open->leftOut;
        }
        auto inoOf = [](const KernelEntryPacker::Entry& entry) -> std::uint64_t {
          return entry.itemID != FSItemIDInvalid ? entry.itemID : unknownIno;
        };
        auto omitted = std::make_shared<std::vector<char>>(entries.size(), 0);
        for (std::size_t j = 0; j < entries.size() && !leftOut.empty(); ++j) {
          const auto& entry = entries[j];
          (*omitted)[j] = entry.itemType == FSItemType::file &&
                          std::find(leftOut.begin(), leftOut.end(), entry.itemID) != leftOut.end();
        }
        if (!plus) {
          for (std::size_t j = 0; j < entries.size(); ++j) {
            const auto& entry = entries[j];
            if (entry.skipped || (*omitted)[j]) continue;
            append(*buffer, textOf(entry.name), inoOf(entry), base + j + 1, direntType(entry.itemType), nullptr);
          }
          iovec part{buffer->data(), buffer->size()};
          return void(self->reply(request, std::span(&part, 1)));
        }

        // With attributes, each entry becomes a node of the kernel, so the
        // volume must hand over its item: looked up by name, side by side.
        struct Lookups {
          std::mutex lock;
          std::size_t remaining = 1;
          std::vector<std::uint64_t> ids;
        };
        auto lookups = std::make_shared<Lookups>();
        lookups->ids.assign(entries.size(), 0);
        auto finish = [self, request, open, packer, buffer, base, lookups, inoOf, omitted] {
          {
            std::lock_guard guard(lookups->lock);
            if (--lookups->remaining > 0) return;
          }
          auto& entries = packer->entries();
          for (std::size_t j = 0; j < entries.size(); ++j) {
            const auto& entry = entries[j];
            if (entry.skipped || (*omitted)[j]) continue;
            fuse_entry_out out{};
            std::uint64_t ino = inoOf(entry);
            if (std::uint64_t id = lookups->ids[j]) {
              out.nodeid = id;
              std::tie(out.entry_valid, out.entry_valid_nsec) = self->validity(self->options_.entryValidity);
              auto values = entry.attributes->snapshot();
              std::tie(out.attr_valid, out.attr_valid_nsec) = self->attributeValidity(values);
              self->describeNode(values, id, out.attr);
              ino = out.attr.ino;
              if (S_ISDIR(out.attr.mode)) self->nodes_.placeDirectory(id, ino, open->nodeid);
            }
            append(*buffer, textOf(entry.name), ino, base + j + 1, direntType(entry.itemType), &out);
          }
          // Noted before the kernel has the entries and can name them.
          for (std::size_t j = 0; j < entries.size(); ++j)
            if (lookups->ids[j] && !entries[j].skipped) self->rememberEntry(open->nodeid, entries[j].name, lookups->ids[j]);
          iovec part{buffer->data(), buffer->size()};
          if (self->reply(request, std::span(&part, 1))) return;
          for (std::size_t j = 0; j < entries.size(); ++j)
            if (lookups->ids[j] && !entries[j].skipped) self->forgetEntry(open->nodeid, entries[j].name);
          for (auto id : lookups->ids)
            if (id) self->releaseNode(id, 1);
        };
        for (std::size_t j = 0; j < entries.size(); ++j) {
          const auto& entry = entries[j];
          if (entry.skipped || (*omitted)[j] || !entry.attributes) continue;
          {
            std::lock_guard guard(lookups->lock);
            ++lookups->remaining;
          }
          self->invoke<FSItemRef, FSFileNameRef>(
              [&](Reply<FSItemRef, FSFileNameRef> reply) {
                self->operations_->lookupItem(entry.name, open->item, std::move(reply));
              },
              [self, lookups, finish, j, held, omitted](FSItemRef item, FSFileNameRef, std::optional<Error> error) {
                // A volume whose numbers do not tell a held file is known by its item.
                if (!error && item && std::any_of(held->begin(), held->end(), [&](const HeldFile& file) {
                      return file.item == item;
                    })) {
                  (*omitted)[j] = 1;
                  return finish();
                }
                // An entry that is gone, or an item being reclaimed, goes without attributes.
                if (!error && item) {
                  if (auto id = self->nodes_.acquire(item)) {
                    std::lock_guard guard(lookups->lock);
                    lookups->ids[j] = *id;
                  }
                }
                finish();
              });
        }
        finish();
      });
}

} // namespace fskit::kernel
