// Writes the extension's badge and menu icons: small icon files (icns), each
// holding one 32x32 PNG of a coloured disc.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Appends the four bytes highest first, so 4128 (0x1020) becomes 00 00 10 20. PNG chunks, the zlib
// trailer and the icns headers all need this order.
void putBigEndian32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// Goes bit by bit without a table: the mask 0u - (crc & 1u) is all ones when the low bit is set
// and zero otherwise, so the polynomial is mixed in without a branch.
std::uint32_t crc32(const unsigned char* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

// The length field counts the data alone, while the checksum covers type and data; start is
// therefore taken after the length has been written. The type must have at least four characters.
void putChunk(Bytes& png, const char* type, const Bytes& data) {
  putBigEndian32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  putBigEndian32(png, crc32(png.data() + start, png.size() - start));
}

// zlib stream of stored (uncompressed) deflate blocks: small and needs no library.
Bytes zlibStored(const Bytes& raw) {
  Bytes out{0x78, 0x01};
  std::size_t offset = 0;
  // The body runs once even for empty input, because the stream must contain a block marked as
  // last.
  do {
    // A stored block keeps its length in 16 bits, low byte first, followed by the complement. A
    // 32x32 icon has 32 rows of 1 + 128 bytes, 4128 in all: one block with length bytes 20 10 and
    // complement DF EF.
    const std::size_t length = std::min<std::size_t>(raw.size() - offset, 65535);
    const bool last = offset + length == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<unsigned char>(length & 0xff));
    out.push_back(static_cast<unsigned char>(length >> 8));
    out.push_back(static_cast<unsigned char>(~length & 0xff));
    out.push_back(static_cast<unsigned char>((~length >> 8) & 0xff));
    out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
               raw.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
  } while (offset < raw.size());
  // Adler-32 over the uncompressed bytes closes the zlib stream, with b in the high half.
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  putBigEndian32(out, (b << 16) | a);
  return out;
}

Bytes discPng(std::uint32_t size, std::array<unsigned char, 3> colour) {
  Bytes raw;
  // For size 32 the centre is 15.5 and the radius 15, so the corner pixel, at squared distance
  // 480.5 against 225, stays transparent.
  const double centre = (size - 1) / 2.0;
  const double radius = size / 2.0 - 1;
  for (std::uint32_t y = 0; y < size; ++y) {
    raw.push_back(0);  // no filter
    for (std::uint32_t x = 0; x < size; ++x) {
      const double dx = x - centre, dy = y - centre;
      const bool inside = dx * dx + dy * dy <= radius * radius;
      raw.insert(raw.end(), colour.begin(), colour.end());
      raw.push_back(inside ? 0xff : 0x00);
    }
  }
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  putBigEndian32(header, size);
  putBigEndian32(header, size);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  putChunk(png, "IHDR", header);
  putChunk(png, "IDAT", zlibStored(raw));
  putChunk(png, "IEND", {});
  return png;
}

Bytes icns(const Bytes& png) {
  Bytes out{'i', 'c', 'n', 's'};
  // Both lengths include their own 8-byte headers: the file's counts its header, the element's
  // header and the PNG.
  putBigEndian32(out, static_cast<std::uint32_t>(8 + 8 + png.size()));
  out.insert(out.end(), {'i', 'c', 'p', '5'});  // 32x32 PNG element
  putBigEndian32(out, static_cast<std::uint32_t>(8 + png.size()));
  out.insert(out.end(), png.begin(), png.end());
  return out;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <resource directory>\n", argv[0]);
    return 2;
  }
  struct Icon {
    const char* name;
    std::array<unsigned char, 3> colour;
  };
  const Icon icons[] = {
      {"flushing.icns", {0x2f, 0x80, 0xed}},      {"pinned.icns", {0x34, 0xa8, 0x53}},
      {"pinning.icns", {0x8b, 0xc3, 0x4a}},       {"pinfailed.icns", {0xd9, 0x30, 0x25}},
      {"remoteupload.icns", {0xf4, 0xb4, 0x00}},  {"remoteuploadstuck.icns", {0xe3, 0x74, 0x00}},
      {"virtualfolder.icns", {0x75, 0x75, 0x75}}, {"logo.icns", {0x3f, 0x51, 0xb5}},
  };
  for (const auto& icon : icons) {
    const std::string path = std::string(argv[1]) + "/" + icon.name;
    const Bytes data = icns(discPng(32, icon.colour));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Also catches a file that could not be opened. Icons written before the failure stay on disk.
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
