/*
 * Reads a whole file into memory and takes the picture's dimensions from its headers, without
 * decoding any pixels. The bytes are tried as a PNG first, then as an icon container whose
 * elements are searched for an embedded PNG.
 */
#include "findersync/Image.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace findersync {
namespace {

constexpr std::array<unsigned char, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t readBigEndian32(const unsigned char* bytes) {
  // Each byte is widened before shifting, so a high byte of 0x80 or more does not shift into the
  // sign bit of an int.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Width and height from the IHDR chunk that must follow the signature.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const unsigned char* data, std::size_t size) {
  // 24 bytes cover the signature (8), chunk length (4), chunk type (4), width (4) and height (4).
  // The size test comes first, so an empty file is never compared.
  if (size < 24 || std::memcmp(data, kPngSignature.data(), kPngSignature.size()) != 0) return std::nullopt;
  if (std::memcmp(data + 12, "IHDR", 4) != 0) return std::nullopt;
  const auto width = readBigEndian32(data + 16);
  const auto height = readBigEndian32(data + 20);
  if (width == 0 || height == 0) return std::nullopt;
  return std::pair{width, height};
}

// An icon file is "icns", its total length, then (type, length, data) elements.
std::optional<std::pair<std::uint32_t, std::uint32_t>> icnsSize(const unsigned char* data, std::size_t size) {
  if (size < 8 || std::memcmp(data, "icns", 4) != 0) return std::nullopt;
  const std::size_t total = readBigEndian32(data + 4);
  if (total > size || total < 8) return std::nullopt;
  std::size_t offset = 8;
  while (offset + 8 <= total) {
    const std::size_t length = readBigEndian32(data + offset + 4);
    // The length includes the element's own 8-byte header. A smaller value would wrap length - 8
    // below, and zero would loop forever. At offset 8 a length of 108 means 100 data bytes from
    // 16, with the next element at 116.
    if (length < 8 || length > total - offset) return std::nullopt;
    // The first PNG found decides the size, even if a larger one follows; elements in other
    // formats are skipped.
    if (auto found = pngSize(data + offset + 8, length - 8)) return found;
    offset += length;
  }
  return std::nullopt;
}

std::optional<std::vector<unsigned char>> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<unsigned char> bytes;
  std::array<unsigned char, 4096> chunk;
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A read interrupted by a signal is retried; other errors discard what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

} // namespace

std::optional<Image> Image::contentsOfFile(const std::string& path) {
  const auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  auto size = pngSize(bytes->data(), bytes->size());
  if (!size) size = icnsSize(bytes->data(), bytes->size());
  if (!size) return std::nullopt;
  Image image;
  image.path_ = path;
  image.width_ = size->first;
  image.height_ = size->second;
  return image;
}

} // namespace findersync
