/*
 * Turns an object tree into the bytes and descriptors of one datagram and back. A frame is a
 * 16-byte header followed by at most one value, written as a tag and its payload, with containers
 * nesting further values. Descriptors travel beside the bytes, which hold only their index. Writer
 * enforces the size, depth and descriptor limits while encoding; Reader checks each length and
 * index before using it, since its input comes from a peer. The two must change together, tag by
 * tag and field by field.
 */
#include "WireFormat.h"

#include "xpc/EncodingError.h"

#include "ObjectImpl.h"
#include "WireFormatError.h"

#include <sys/socket.h>

#include <cstring>
#include <string>

namespace xpc::detail {

namespace {

constexpr std::uint32_t kMagic = 0x4F58504C;
constexpr std::uint8_t kVersion = 1;

// These numbers go over the wire, so both ends must agree on them. A boolean has no payload: its
// tag is its value.
enum Tag : std::uint8_t {
  tagNull = 0,
  tagFalse = 1,
  tagTrue = 2,
  tagInt64 = 3,
  tagUint64 = 4,
  tagDouble = 5,
  tagString = 6,
  tagArray = 7,
  tagDictionary = 8,
  tagFd = 9,
  tagEndpoint = 10,
};

class Writer {
public:
  EncodedFrame frame;

  void u8(std::uint8_t v) { put(&v, 1); }
  // Integers are copied in the host's byte order, and Reader copies them back the same way.
  void u32(std::uint32_t v) { put(&v, sizeof v); }
  void u64(std::uint64_t v) { put(&v, sizeof v); }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    put(s.data(), s.size());
  }
  void put(const void* data, std::size_t size) {
    // Every byte of a frame passes through here, so this one test keeps the whole frame within
    // kMaxFrameSize.
    if (frame.bytes.size() + size > kMaxFrameSize) throw EncodingError("Message too large");
    auto p = static_cast<const std::uint8_t*>(data);
    frame.bytes.insert(frame.bytes.end(), p, p + size);
  }
  void descriptor(std::uint8_t tag, int fd) {
    if (frame.fds.size() >= kMaxDescriptors) throw EncodingError("Too many descriptors in message");
    u8(tag);
    // The index is the list's size before the push: the third descriptor in a message is written
    // as 2.
    u32(static_cast<std::uint32_t>(frame.fds.size()));
    frame.fds.push_back(fd);
  }

  void value(const Object& object, std::size_t depth) {
    // The body itself is depth 0, so a value at depth 64 still passes and one at 65 throws. Reader
    // applies the same bound, which also limits its recursion on a peer's input.
    if (depth > kMaxDepth) throw EncodingError("Message nested too deeply");
    const ObjectImpl& o = *object.impl();
    switch (o.type) {
    case Type::null: u8(tagNull); return;
    case Type::boolean: u8(o.boolean ? tagTrue : tagFalse); return;
    case Type::int64: u8(tagInt64); u64(static_cast<std::uint64_t>(o.int64)); return;
    case Type::uint64: u8(tagUint64); u64(o.uint64); return;
    case Type::double_: {
      std::uint64_t bits;
      // Copying the bits keeps negative zero and NaN payloads intact.
      std::memcpy(&bits, &o.real, sizeof bits);
      u8(tagDouble);
      u64(bits);
      return;
    }
    case Type::string: u8(tagString); text(o.text); return;
    case Type::array:
      u8(tagArray);
      u32(static_cast<std::uint32_t>(o.elements.size()));
      for (const auto& element : o.elements) value(element, depth + 1);
      return;
    case Type::dictionary:
      u8(tagDictionary);
      u32(static_cast<std::uint32_t>(o.entries.size()));
      for (const auto& [key, element] : o.entries) {
        text(key);
        value(element, depth + 1);
      }
      return;
    case Type::fd: descriptor(tagFd, o.fd.get()); return;
    case Type::endpoint: descriptor(tagEndpoint, o.fd.get()); return;
    case Type::error:
    case Type::connection:
      throw EncodingError(std::string("Cannot send an object of type ") + typeName(o.type));
    }
  }
};

// Walks the bytes once from front to back, with offset_ never passing the end. It refers to the
// caller's bytes and descriptors instead of owning them, so both must outlive it.
class Reader {
public:
  Reader(std::span<const std::uint8_t> bytes, std::vector<UniqueFd>& fds)
      : bytes_(bytes), fds_(fds), used_(fds.size(), false) {}

  std::size_t remaining() const { return bytes_.size() - offset_; }
  bool atEnd() const { return offset_ == bytes_.size(); }

  void take(void* out, std::size_t size) {
    if (remaining() < size) throw WireFormatError("Truncated frame");
    std::memcpy(out, bytes_.data() + offset_, size);
    offset_ += size;
  }
  std::uint8_t u8() { std::uint8_t v; take(&v, 1); return v; }
  std::uint32_t u32() { std::uint32_t v; take(&v, sizeof v); return v; }
  std::uint64_t u64() { std::uint64_t v; take(&v, sizeof v); return v; }
  std::string text() {
    std::uint32_t size = u32();
    // Tested before the string is built, so a false length cannot cause a large allocation or a
    // read past the frame.
    if (size > remaining()) throw WireFormatError("String longer than frame");
    std::string s(reinterpret_cast<const char*>(bytes_.data() + offset_), size);
    if (s.find('\0') != std::string::npos) throw WireFormatError("String with embedded NUL");
    offset_ += size;
    return s;
  }

  // Every descriptor travels at most once and must be referenced.
  UniqueFd descriptor() {
    std::uint32_t index = u32();
    if (index >= fds_.size()) throw WireFormatError("Descriptor index out of range");
    if (used_[index]) throw WireFormatError("Descriptor referenced twice");
    used_[index] = true;
    // Moving empties the caller's slot; the descriptor now belongs to the object being built.
    return std::move(fds_[index]);
  }
  bool allDescriptorsUsed() const {
    for (bool used : used_) {
      if (!used) return false;
    }
    return true;
  }

  Object value(std::size_t depth) {
    if (depth > kMaxDepth) throw WireFormatError("Frame nested too deeply");
    switch (u8()) {
    case tagNull: return Object::null();
    case tagFalse: return Object::boolean(false);
    case tagTrue: return Object::boolean(true);
    case tagInt64: return Object::int64(static_cast<std::int64_t>(u64()));
    case tagUint64: return Object::uint64(u64());
    case tagDouble: {
      std::uint64_t bits = u64();
      double real;
      std::memcpy(&real, &bits, sizeof real);
      return Object::real(real);
    }
    case tagString: return Object::string(text());
    case tagArray: {
      std::uint32_t count = u32();
      // Each element takes at least its tag byte, so a count above the bytes left cannot be true:
      // 1000 elements with 10 bytes remaining is refused before reserve allocates for them.
      if (count > remaining()) throw WireFormatError("Array count larger than frame");
      Object array = Object::array();
      auto& elements = array.impl()->elements;
      elements.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) elements.push_back(value(depth + 1));
      return array;
    }
    case tagDictionary: {
      std::uint32_t count = u32();
      // Each entry takes at least a key length and a tag.
      if (count > remaining() / 5) throw WireFormatError("Dictionary count larger than frame");
      Object dictionary = Object::dictionary();
      auto& entries = dictionary.impl()->entries;
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string key = text();
        Object element = value(depth + 1);
        // emplace leaves an existing key alone and reports false, so a repeated key ends decoding
        // instead of one value silently winning.
        if (!entries.emplace(std::move(key), std::move(element)).second) throw WireFormatError("Duplicate key");
      }
      return dictionary;
    }
    case tagFd: {
      auto impl = std::make_shared<ObjectImpl>(Type::fd);
      impl->fromPeer = true;
      impl->fd = descriptor();
      return Object(std::move(impl));
    }
    case tagEndpoint: {
      auto impl = std::make_shared<ObjectImpl>(Type::endpoint);
      impl->fromPeer = true;
      impl->fd = descriptor();
      int type = 0;
      socklen_t size = sizeof type;
      // getsockopt fails on a descriptor that is no socket, so plain files and pipes are refused
      // here along with stream and datagram sockets.
      if (::getsockopt(impl->fd.get(), SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) {
        throw WireFormatError("Endpoint is not a packet socket");
      }
      return Object(std::move(impl));
    }
    default: throw WireFormatError("Unknown tag");
    }
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  std::vector<UniqueFd>& fds_;
  std::vector<bool> used_;
};

} // namespace

// Writes the header as 4 bytes of magic, one each of version and kind, two zero bytes and 8 of id,
// 16 in all. A null body yields the header alone, as a refused frame needs. The result borrows the
// body's descriptors, so the body must stay alive until the frame is sent.
EncodedFrame encodeFrame(FrameKind kind, std::uint64_t id, const Object* body) {
  Writer writer;
  writer.frame.bytes.reserve(256);
  writer.u32(kMagic);
  writer.u8(kVersion);
  writer.u8(static_cast<std::uint8_t>(kind));
  writer.u8(0);
  writer.u8(0);
  writer.u64(id);
  if (body) writer.value(*body, 0);
  return std::move(writer.frame);
}

namespace {

// Takes the descriptors by reference so that, when it throws, those not yet moved into an object
// are still in the caller's list.
Frame decodeFrameKeeping(std::span<const std::uint8_t> bytes, std::vector<UniqueFd>& fds) {
  if (fds.size() > kMaxDescriptors) throw WireFormatError("Too many descriptors");
  Reader reader(bytes, fds);
  if (reader.u32() != kMagic) throw WireFormatError("Bad magic");
  if (reader.u8() != kVersion) throw WireFormatError("Unsupported version");
  Frame frame;
  std::uint8_t kind = reader.u8();
  if (reader.u8() != 0 || reader.u8() != 0) throw WireFormatError("Reserved bits set");
  frame.id = reader.u64();
  // FrameKind has a fixed underlying type, so casting any byte is well defined and an unknown kind
  // reaches the default case.
  switch (static_cast<FrameKind>(kind)) {
  case FrameKind::message:
  case FrameKind::request:
  case FrameKind::reply:
    frame.body = reader.value(0);
    if (frame.body->type() != Type::dictionary) throw WireFormatError("Message is not a dictionary");
    break;
  case FrameKind::connect:
    frame.body = reader.value(0);
    if (frame.body->type() != Type::fd) throw WireFormatError("Connect frame without a socket");
    break;
  // Reads no body, so any byte after the header fails the trailing check below.
  case FrameKind::refused: break;
  default: throw WireFormatError("Unknown frame kind");
  }
  frame.kind = static_cast<FrameKind>(kind);
  if (!reader.atEnd()) throw WireFormatError("Trailing bytes");
  // Without this, a peer could attach descriptors that no part of the message mentions.
  if (!reader.allDescriptorsUsed()) throw WireFormatError("Unreferenced descriptor");
  return frame;
}

} // namespace

Frame decodeFrame(std::span<const std::uint8_t> bytes, std::vector<UniqueFd> fds) {
  try {
    // Descriptors already moved into objects are released with those objects during unwinding; the
    // handler deals with what is left in fds.
    return decodeFrameKeeping(bytes, fds);
  } catch (...) {
    // Received descriptors are closed off this thread: their sender decides how long that takes.
    for (UniqueFd& fd : fds) closeReceived(std::move(fd));
    throw;
  }
}

} // namespace xpc::detail
