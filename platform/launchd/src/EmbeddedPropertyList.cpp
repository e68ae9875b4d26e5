/*
 * Pulls the bytes of one named section out of a 64-bit little-endian ELF executable. The file
 * header leads to the section table, the table to the section that holds the names, and the names
 * to the wanted section. Offsets and sizes taken from the file are checked against its length
 * before they are used to read. If no section has the name, the result is nullopt; a file that
 * cannot be opened or parsed throws.
 */
#include "launchd/EmbeddedPropertyList.h"

#include "support/UniqueFd.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace launchd {

namespace {

// Bounds what a file can make read() allocate: 1 MiB each for the name table and the wanted
// section.
constexpr std::uint64_t kSectionLimit = 1u << 20;

// Reads exactly `size` bytes at `offset`, or throws.
void readAt(int fd, std::uint64_t offset, void* into, std::size_t size) {
  auto* out = static_cast<char*>(into);
  while (size > 0) {
    ssize_t count = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "pread");
    // pread returns 0 at end of file, so a file that shrinks after fstat ends up here instead of
    // looping forever.
    if (count == 0) throw std::runtime_error("truncated ELF file");
    out += count;
    offset += static_cast<std::uint64_t>(count);
    size -= static_cast<std::size_t>(count);
  }
}

// The subtraction cannot wrap because offset <= fileSize is tested first. With fileSize 100,
// offset 90 and size 20, the test 20 <= 10 fails; adding offset and size instead could overflow
// for a huge size.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

} // namespace

std::optional<std::string> EmbeddedPropertyList::read(const std::filesystem::path& executable,
                                                       std::string_view section) {
  support::UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), executable.string());
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);

  Elf64_Ehdr header{};
  if (fileSize < sizeof header) throw std::runtime_error("not an ELF file");
  readAt(fd.get(), 0, &header, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB) {
    throw std::runtime_error("not a 64-bit little-endian ELF file");
  }
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum ||
      !within(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), fileSize)) {
    throw std::runtime_error("malformed ELF section table");
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  readAt(fd.get(), header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr));

  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_type != SHT_STRTAB || names.sh_size > kSectionLimit || !within(names.sh_offset, names.sh_size, fileSize)) {
    throw std::runtime_error("malformed ELF section names");
  }
  std::string nameTable(names.sh_size, '\0');
  readAt(fd.get(), names.sh_offset, nameTable.data(), nameTable.size());

  for (const auto& candidate : sections) {
    if (candidate.sh_name >= nameTable.size()) continue;
    const char* name = nameTable.c_str() + candidate.sh_name;
    // strnlen stops at the end of the table, so a last name that lacks its terminator still has a
    // bounded length.
    if (std::string_view(name, ::strnlen(name, nameTable.size() - candidate.sh_name)) != section) continue;
    // A SHT_NOBITS section occupies no bytes in the file, so its offset and size describe nothing
    // that could be read.
    if (candidate.sh_type == SHT_NOBITS || candidate.sh_size > kSectionLimit ||
        !within(candidate.sh_offset, candidate.sh_size, fileSize)) {
      throw std::runtime_error("malformed ELF section " + std::string(section));
    }
    std::string bytes(candidate.sh_size, '\0');
    readAt(fd.get(), candidate.sh_offset, bytes.data(), bytes.size());
    return bytes;
  }
  return std::nullopt;
}

} // namespace launchd
