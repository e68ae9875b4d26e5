#pragma once
// The file work the mounted-road benchmarks time: a large file written and read
// in 1 MiB chunks, and stat of many files. A failure ends the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

inline void writeFile(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open for writing");
  std::vector<char> buffer(kChunk, 'w');
  for (std::size_t done = 0; done < size; done += kChunk) check(::write(fd, buffer.data(), kChunk) == kChunk, "write");
  check(::close(fd) == 0, "close");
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

// Stats "f0" .. "f<files-1>" in directory.
inline void statFiles(const std::string& directory, int files) {
  struct stat st {};
  for (int i = 0; i < files; ++i)
    check(::stat((directory + "/f" + std::to_string(i)).c_str(), &st) == 0, "stat");
}

} // namespace bench
