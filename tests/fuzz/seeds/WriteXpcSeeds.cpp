// Writes the seed inputs of the XPC targets: frames as the stand-in encodes
// them, with the descriptor prefix the targets read (count, kinds). Run by
// hand after a change of the wire format or of a kind in Common/:
//   cmake --build build/fuzz --target fuzz_write_xpc_seeds
//   build/fuzz/fuzz_write_xpc_seeds tests/fuzz/corpus
#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/AdvertiseVolume.h"
#include "Common/XPCProtocol/CreateMountPoint.h"
#include "Common/XPCProtocol/DeactivateDevice.h"
#include "Common/XPCProtocol/DiscoverVolume.h"
#include "Common/XPCProtocol/Install.h"
#include "Common/XPCProtocol/MountVolume.h"
#include "ZVXPC/XPCEncoder.h"

#include "WireFormat.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

using namespace ZVXPC;
using namespace ZVXPC::XPCProtocol;
using xpc::detail::FrameKind;

namespace {

// Set by main from its argument before kinds() and frames() run; write() places each seed below
// it.
std::filesystem::path root;

// Lets a temporary stand where a pointer is wanted, for the length of a call.
template <class T> const T* ptr(T&& value) {
  // There is one slot for each type and thread, so the next call with the same T destroys the
  // previous value and leaves its pointer dangling. Use the result within the same full
  // expression. An lvalue does not compile here, because T would deduce to a reference.
  thread_local std::optional<T> kept;
  kept.emplace(std::forward<T>(value));
  return &*kept;
}


// Descriptor kinds as the targets number them.
constexpr unsigned kMemoryFile = 1;
// The numbers must fit in two bits, since write() packs them that way, and must agree with the
// cases of makeDescriptors in Descriptors.h.
constexpr unsigned kPacketSocket = 3;

// Returns an open descriptor that the caller takes over. Any kind other than kPacketSocket yields
// a memory file.
int descriptorOf(unsigned kind) {
  if (kind == kPacketSocket) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    ::close(pair[1]);
    // One end is enough: encoding needs a descriptor of the right kind, not a peer that answers.
    return pair[0];
  }
  return ::memfd_create("seed", MFD_CLOEXEC);
}

// The kinds of the frame's descriptors in order, for the prefix.
void write(const std::string& target, const std::string& name, FrameKind kind, const xpc::Object* body,
           const std::vector<unsigned>& kinds = {}) {
  auto frame = xpc::detail::encodeFrame(kind, 7, body);
  // This runs before the file is opened, so a mismatch leaves no seed with a false prefix. Only
  // the count is compared; listing the right kinds in the right order is up to the caller.
  if (frame.fds.size() != kinds.size()) throw std::runtime_error(name + ": descriptor kinds do not match");
  std::uint8_t kindBits = 0;
  // Descriptor i takes bits 2i and 2i+1, lowest first, the order in which makeDescriptors shifts
  // them out. Kinds {1, 3} give 1 | 3 << 2 = 13. One byte has room for four descriptors.
  for (std::size_t i = 0; i < kinds.size(); ++i) kindBits |= static_cast<std::uint8_t>(kinds[i] << (2 * i));
  std::filesystem::create_directories(root / target);
  // Opening truncates, so a second run replaces the seeds of the same name.
  std::ofstream out(root / target / name, std::ios::binary);
  out.put(static_cast<char>(kinds.size()));
  out.put(static_cast<char>(kindBits));
  out.write(reinterpret_cast<const char*>(frame.bytes.data()), static_cast<std::streamsize>(frame.bytes.size()));
}

// Without a message the key is left out altogether, which differs from sending a null value.
xpc::Object request(const std::string& path, std::optional<xpc::Object> message) {
  auto dictionary = xpc::Object::dictionary();
  dictionary.set("path", xpc::Object::string(path));
  if (message) dictionary.set("message", *message);
  return dictionary;
}

// Callers pass either a message or an error and nullopt for the other; the absent one gets no key.
xpc::Object reply(std::optional<xpc::Object> message, std::optional<xpc::Object> error) {
  auto dictionary = xpc::Object::dictionary();
  if (message) dictionary.set("message", *message);
  if (error) dictionary.set("error", *error);
  return dictionary;
}

// One seed for each request and outcome chosen here. The path string and the encoded type must
// belong together, because the path is what tells the requests apart.
void kinds() {
  XPCEncoder encoder;
  const UUID uuid(UUID::Bytes{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A, 0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F});
  // Shared by the two seeds that carry a memory file, the advertise request and the discover
  // reply.
  const auto memoryFile = *xpc::Object::fd(descriptorOf(kMemoryFile));
  const std::string t = "xpc_kinds";

  write(t, "activate", FrameKind::request, ptr(request("device/activate", encoder.encode(ActivateDevice::Message{uuid}))));
  write(t, "activate-reply", FrameKind::reply, ptr(reply(encoder.encode(ActivateDevice::Reply{"loop3"}), std::nullopt)));
  write(t, "activate-error", FrameKind::reply,
        ptr(reply(std::nullopt, encoder.encode(ActivateDevice::Error::attachingDiskImageFailed))));
  write(t, "advertise", FrameKind::request,
        ptr(request("volume/advertise", encoder.encode(AdvertiseVolume::Message{uuid, XPCObjectWrapper{memoryFile}, std::nullopt}))),
        {kMemoryFile});
  write(t, "advertise-error", FrameKind::reply,
        ptr(reply(std::nullopt, encoder.encode(AdvertiseVolume::Error::advertisingVolumeFailed))));
  CreateMountPoint::Message create;
  create.mountPoint = URL::fileURL("/Volumes/Orvel");
  create.userIdentifier = 501;
  create.groupIdentifier = 20;
  write(t, "create", FrameKind::request, ptr(request("mountpoint/create", encoder.encode(create))));
  write(t, "create-error", FrameKind::reply,
        ptr(reply(std::nullopt, encoder.encode(CreateMountPoint::Error::unsupportedMountPoint))));
  write(t, "deactivate", FrameKind::request, ptr(request("device/deactivate", encoder.encode(DeactivateDevice::Message{"loop3"}))));
  write(t, "deactivate-error", FrameKind::reply,
        ptr(reply(std::nullopt, encoder.encode(DeactivateDevice::Error::removingDiskImageFailed))));
  write(t, "discover", FrameKind::request, ptr(request("volume/discover", encoder.encode(DiscoverVolume::Message{uuid}))));
  write(t, "discover-reply", FrameKind::reply,
        ptr(reply(encoder.encode(DiscoverVolume::Reply{XPCObjectWrapper{memoryFile}}), std::nullopt)), {kMemoryFile});
  // The install message is a bare boolean, not a struct as in the other requests.
  write(t, "install", FrameKind::request, ptr(request("install", encoder.encode(true))));
  write(t, "install-error", FrameKind::reply,
        ptr(reply(std::nullopt, encoder.encode(Install::Error{{"io.zelvoxa.variant.orvelfs.zvdaemon"}}))));
  MountVolume::Message mount;
  mount.mountOptions.flags = {0x1000};
  mount.mountOptions.volumeName = "Orvel";
  // The socket sits inside the encoded message, so the frame carries one descriptor and the call
  // below must list its kind.
  mount.socket = XPCCodableWrapper<FileDescriptor>{FileDescriptor(descriptorOf(kPacketSocket))};
  write(t, "mount", FrameKind::request, ptr(request("volume/mount", encoder.encode(mount))), {kPacketSocket});
  write(t, "mount-error", FrameKind::reply, ptr(reply(std::nullopt, encoder.encode(MountVolume::Error::unsupportedChannel))));
  // A well-formed request with a path that none of the seeds above uses, and no message.
  write(t, "unknown-path", FrameKind::request, ptr(request("volume/unknown", std::nullopt)));
}

void frames() {
  const std::string t = "xpc_frames";
  // Holds one value of each plain type. The negative int and the unsigned value keep the two
  // integer encodings apart, and the dictionary inside the array adds nesting.
  auto all = xpc::Object::dictionary();
  all.set("null", xpc::Object::null());
  all.set("true", xpc::Object::boolean(true));
  all.set("int", xpc::Object::int64(-5));
  all.set("uint", xpc::Object::uint64(5));
  all.set("real", xpc::Object::real(0.5));
  all.set("text", xpc::Object::string("text"));
  auto array = xpc::Object::array();
  array.append(xpc::Object::string("a"));
  auto inner = xpc::Object::dictionary();
  inner.set("k", xpc::Object::int64(1));
  array.append(inner);
  all.set("array", array);
  write(t, "message", FrameKind::message, &all);
  write(t, "request", FrameKind::request, &all);
  auto withFd = xpc::Object::dictionary();
  withFd.set("fd", *xpc::Object::fd(descriptorOf(kMemoryFile)));
  withFd.set("socket", *xpc::Object::fd(descriptorOf(kPacketSocket)));
  // The kinds follow the order in which the descriptors were set, "fd" and then "socket". Swapping
  // them would pass the count check in write() and still give a wrong prefix.
  write(t, "descriptors", FrameKind::reply, &withFd, {kMemoryFile, kPacketSocket});
  auto socket = *xpc::Object::fd(descriptorOf(kPacketSocket));
  // Here the body is the descriptor itself, without a dictionary around it.
  write(t, "connect", FrameKind::connect, &socket, {kPacketSocket});
  // This frame has no body, hence the null pointer and the empty list of kinds.
  write(t, "refused", FrameKind::refused, nullptr);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " CORPUS_DIR\n";
    return 2;
  }
  root = argv[1];
  kinds();
  frames();
  return 0;
}
