// The FSKit kernel host's decoding and dispatch of the kernel's FUSE requests
// (lengths, offsets, names, counts), with an in-memory volume behind it. The
// input is the byte stream of requests after a valid INIT, each one handed
// over whole as a read of the device gives it; the replies land in a memory
// file. The volume answers at once, so every request that takes an answer
// must have exactly one, well formed, before the next is handed over.
#include "Descriptors.h"
#include "FuzzSupport.h"
#include "MemoryVolume.h"

#include "KernelRecords.h"
#include "KernelSession.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fskit::kernel {

// Serves a session's requests without a mount: the volume activated, its root
// entered, the requests handed to dispatch() as the reader threads would, and
// the end of service as after an unmount.
class KernelSessionDriver {
public:
  explicit KernelSessionDriver(std::shared_ptr<fuzz::MemoryVolume> volume)
      : session_(std::make_shared<KernelSession>(volume, KernelHostOptions{})) {
    FSItemRef root;
    volume->activate({}, [&](FSItemRef item, std::optional<Error>) { root = std::move(item); });
    session_->nodes_.setRoot(root);
  }

  void dispatch(const std::shared_ptr<DeviceChannel>& channel, std::span<const std::byte> message) {
    // A WRITE's data comes in a buffer of its own, as the reader reads it.
    fuse_in_header header;
    std::memcpy(&header, message.data(), sizeof header);
    constexpr std::size_t writeHead = sizeof(fuse_in_header) + sizeof(fuse_write_in);
    if (header.opcode == FUSE_WRITE && message.size() >= writeHead) {
      std::vector<std::byte> data(message.begin() + writeHead, message.end());
      session_->dispatch(channel, message.first(writeHead), data);
    } else {
      session_->dispatch(channel, message, {});
    }
  }

  void end() { session_->teardown(); }

private:
  std::shared_ptr<KernelSession> session_;
};

} // namespace fskit::kernel

namespace {

[[noreturn]] void fail(const char* what, std::uint32_t opcode) {
  std::fprintf(stderr, "kernel_host_requests: %s (opcode %u)\n", what, opcode);
  std::abort();
}

// The answers to one request, read back from the memory file the channel writes.
void checkReplies(int replies, const fuse_in_header& request) {
  const off_t end = ::lseek(replies, 0, SEEK_CUR);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end));
  if (end > 0 && ::pread(replies, bytes.data(), bytes.size(), 0) != end) std::abort();
  if (::ftruncate(replies, 0) != 0 || ::lseek(replies, 0, SEEK_SET) != 0) std::abort();

  unsigned answers = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    fuse_out_header out;
    if (bytes.size() - at < sizeof out) fail("reply shorter than its header", request.opcode);
    std::memcpy(&out, bytes.data() + at, sizeof out);
    if (out.len < sizeof out || out.len > bytes.size() - at) fail("reply length is not its size", request.opcode);
    if (out.error > 0 || out.error <= -4096) fail("reply error is no error number", request.opcode);
    if (out.error != 0 && out.len != sizeof out) fail("error reply with a payload", request.opcode);
    if (out.unique != request.unique) fail("reply to another request", request.opcode);
    ++answers;
    at += out.len;
  }
  // Forgets take no answer; an interrupt is answered only when it names a
  // request (none is pending here, so it is told to try again).
  unsigned expected = 1;
  const std::size_t body = request.len - sizeof request;
  if (request.opcode == FUSE_FORGET || request.opcode == FUSE_BATCH_FORGET || request.opcode == FUSE_NOTIFY_REPLY)
    expected = 0;
  if (request.opcode == FUSE_INTERRUPT && body < sizeof(fuse_interrupt_in)) expected = 0;
  if (answers != expected) fail(answers ? "request answered twice" : "request left unanswered", request.opcode);
}

std::vector<std::byte> initRequest() {
  fuse_init_in in{};
  in.major = FUSE_KERNEL_VERSION;
  in.minor = FUSE_KERNEL_MINOR_VERSION;
  in.max_readahead = 1u << 17;
  in.flags = FUSE_ASYNC_READ | FUSE_BIG_WRITES | FUSE_DO_READDIRPLUS | FUSE_READDIRPLUS_AUTO | FUSE_MAX_PAGES;
  fuse_in_header header{};
  header.len = sizeof header + sizeof in;
  header.opcode = FUSE_INIT;
  header.unique = 1;
  std::vector<std::byte> message(header.len);
  std::memcpy(message.data(), &header, sizeof header);
  std::memcpy(message.data() + sizeof header, &in, sizeof in);
  return message;
}

} // namespace

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silenceLogs();
  const std::size_t descriptors = fuzz::openDescriptorCount();
  {
    support::UniqueFd file(::memfd_create("replies", MFD_CLOEXEC));
    if (!file) std::abort();
    const int replies = file.get();
    support::UniqueFd channelFd(::fcntl(replies, F_DUPFD_CLOEXEC, 0));
    if (!channelFd) std::abort();
    auto channel = std::make_shared<fskit::kernel::DeviceChannel>(std::move(channelFd));
    fskit::kernel::KernelSessionDriver driver(std::make_shared<fuzz::MemoryVolume>());

    auto init = initRequest();
    driver.dispatch(channel, init);
    fuse_in_header header;
    std::memcpy(&header, init.data(), sizeof header);
    checkReplies(replies, header);

    // Requests one after another, each as long as its header says. A length
    // that does not fit the rest is a read the reader drops.
    auto rest = std::as_bytes(std::span(data, size));
    while (rest.size() >= sizeof header) {
      std::memcpy(&header, rest.data(), sizeof header);
      if (header.len < sizeof header || header.len > rest.size()) break;
      // Each request its own buffer, so that reading past it is caught.
      std::vector<std::byte> message(rest.begin(), rest.begin() + header.len);
      rest = rest.subspan(header.len);
      driver.dispatch(channel, message);
      checkReplies(replies, header);
    }
    driver.end();
    channel->close();
  }
  fuzz::expectNoLeak(descriptors);
  return 0;
}
