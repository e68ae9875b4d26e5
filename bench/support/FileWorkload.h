#pragma once
// The file work the mounted-road benchmarks time: a large file written and read
// in 1 MiB chunks, stat of many files, a long listing, small-file creates,
// random small reads and an untar. A failure ends the run.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

inline constexpr std::size_t kChunk = 1 << 20;

inline double seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

inline void writeFile(const std::string& path, std::size_t size, bool truncate = true) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0) | O_CLOEXEC, 0644);
  check(fd >= 0, "open for writing");
  std::vector<char> buffer(kChunk, 'w');
  for (std::size_t done = 0; done < size; done += kChunk) check(::write(fd, buffer.data(), kChunk) == kChunk, "write");
  check(::close(fd) == 0, "close");
}

// Writes the file again in place, over the pages its first write left cached:
// what a write costs on the way to the page cache, without this virtual
// machine's first touch of memory the hypervisor took back.
inline void rewriteFile(const std::string& path, std::size_t size) { writeFile(path, size, false); }

// Flushes the file system holding `path`, so no writeback of earlier steps
// runs beside what is timed next.
inline void syncFileSystem(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0, "open to sync");
  check(::syncfs(fd) == 0, "syncfs");
  ::close(fd);
}

inline void readFile(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open for reading");
  std::vector<char> buffer(kChunk);
  std::size_t total = 0;
  for (;;) {
    ssize_t count = ::read(fd, buffer.data(), kChunk);
    check(count >= 0, "read");
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
  }
  ::close(fd);
  check(total == size, "short file");
}

// Names of the files readTogether() reads.
inline std::string readerFile(const std::string& directory, int reader) {
  return directory + "/reader-" + std::to_string(reader) + ".bin";
}

// Reads readerFile(directory, 0 .. readers-1), `size` bytes each, each in a
// thread of its own, all at once.
inline void readTogether(const std::string& directory, int readers, std::size_t size) {
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) threads.emplace_back([&directory, i, size] { readFile(readerFile(directory, i), size); });
  for (auto& thread : threads) thread.join();
}

// Stats "f0" .. "f<files-1>" in directory.
inline void statFiles(const std::string& directory, int files) {
  struct stat st {};
  for (int i = 0; i < files; ++i)
    check(::stat((directory + "/f" + std::to_string(i)).c_str(), &st) == 0, "stat");
}

// What `ls -l` does: reads the directory and stats every entry; returns the
// number of entries.
inline int listLong(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  check(listing != nullptr, "opendir");
  int entries = 0;
  struct stat st {};
  while (dirent* entry = ::readdir(listing)) {
    check(::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0, "lstat");
    ++entries;
  }
  ::closedir(listing);
  return entries;
}

// Creates "c0" .. "c<files-1>" in a new directory, `size` bytes each.
inline void createFiles(const std::string& directory, int files, std::size_t size) {
  check(::mkdir(directory.c_str(), 0755) == 0, "mkdir");
  std::vector<char> contents(size, 'c');
  for (int i = 0; i < files; ++i) {
    int fd = ::open((directory + "/c" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    check(fd >= 0, "create");
    check(::write(fd, contents.data(), size) == static_cast<ssize_t>(size), "write");
    check(::close(fd) == 0, "close");
  }
}

// `count` reads of 4 KiB at random 4 KiB-aligned offsets of a file of `size` bytes,
// the same offsets on every mount.
inline void readRandom(const std::string& path, std::size_t size, int count) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open for reading");
  constexpr std::size_t block = 4096;
  std::mt19937_64 offsets(42);
  std::uniform_int_distribution<std::size_t> pick(0, size / block - 1);
  char buffer[block];
  for (int i = 0; i < count; ++i)
    check(::pread(fd, buffer, block, static_cast<off_t>(pick(offsets) * block)) == block, "pread");
  ::close(fd);
}

// Unpacks `tarball` into a new directory with tar.
inline void untar(const std::string& tarball, const std::string& directory) {
  check(::mkdir(directory.c_str(), 0755) == 0, "mkdir");
  std::vector<std::string> arguments = {"tar", "-x", "-f", tarball, "-C", directory};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  check(::posix_spawnp(&child, "tar", nullptr, nullptr, argv.data(), environ) == 0, "spawn tar");
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  errno = 0;
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "tar -x");
}

} // namespace bench
