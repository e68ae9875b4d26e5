// What is written through the road reads back, as root: a file takes random writes,
// appends, truncations, copies within itself and writes through a shared mapping, and
// after every few of them it reads back exactly as a copy kept in memory says, by
// reads of every size at offsets inside a page as well as on page boundaries, and
// read whole with its end inside a page.
#include "RoadTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace roadtest {
namespace {

namespace fs = std::filesystem;

class DataRoad : public RoadTest, public testing::WithParamInterface<Example> {};

constexpr std::size_t kMostBytes = 2 << 20;

// The first difference between the file and the model, or "" when they agree.
std::string differs(int fd, const std::vector<char>& model) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("fstat: ") + std::strerror(errno);
  if (static_cast<std::size_t>(st.st_size) != model.size())
    return "size " + std::to_string(st.st_size) + ", expected " + std::to_string(model.size());
  std::vector<char> read(model.size() + 1);
  ssize_t n = ::pread(fd, read.data(), read.size(), 0);
  if (n != static_cast<ssize_t>(model.size())) return "read " + std::to_string(n) + " bytes";
  auto mismatch = std::mismatch(model.begin(), model.end(), read.begin());
  if (mismatch.first != model.end()) return "byte " + std::to_string(mismatch.first - model.begin()) + " differs";
  return "";
}

TEST_P(DataRoad, WhatIsWrittenReadsBackAsAModelSays) {
  const Example& example = GetParam();
  const fs::path m = world_->volumes() / "Data";
  ExampleProcess& process = mount(example, m);
  ASSERT_TRUE(process.running());
  const std::string path = (m / "file").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);

  std::mt19937_64 random(20261217);
  auto below = [&](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
  auto bytes = [&](std::size_t size) {
    std::vector<char> data(size);
    for (auto& byte : data) byte = static_cast<char>(random());
    return data;
  };
  std::vector<char> model;
  auto place = [&](std::size_t at, const std::vector<char>& data) {
    if (model.size() < at + data.size()) model.resize(at + data.size(), '\0');
    std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
  };
  // Sizes that cross page and request boundaries: one page, one page less or more,
  // a whole read request of the kernel and one byte over it.
  const std::size_t sizes[] = {1, 4095, 4096, 4097, 65537, 128 * 1024, 128 * 1024 + 1, 300000};

  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    switch (below(7)) {
    case 0:
    case 1: { // write anywhere, also past the end
      const std::size_t at = below(kMostBytes);
      const auto data = bytes(sizes[below(std::size(sizes))]);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()))
          << std::strerror(errno);
      place(at, data);
      break;
    }
    case 2: { // append through a second descriptor
      int appending = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(appending, 0) << std::strerror(errno);
      const auto data = bytes(1 + below(20000));
      ASSERT_EQ(::write(appending, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ::close(appending);
      place(model.size(), data);
      break;
    }
    case 3: { // shorten or lengthen
      const std::size_t size = below(kMostBytes);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
      model.resize(size, '\0');
      break;
    }
    case 4: { // write through a shared mapping
      if (model.empty()) break;
      void* mapped = ::mmap(nullptr, model.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
      const std::size_t at = below(model.size());
      const auto data = bytes(std::min<std::size_t>(1 + below(70000), model.size() - at));
      std::memcpy(static_cast<char*>(mapped) + at, data.data(), data.size());
      ASSERT_EQ(::msync(mapped, model.size(), MS_SYNC), 0) << std::strerror(errno);
      ::munmap(mapped, model.size());
      place(at, data);
      break;
    }
    case 5: { // copy a range within the file
      if (model.empty()) break;
      loff_t from = static_cast<loff_t>(below(model.size()));
      loff_t to = static_cast<loff_t>(below(kMostBytes));
      const std::size_t length = std::min<std::size_t>(1 + below(200000), model.size() - static_cast<std::size_t>(from));
      const std::vector<char> copied(model.begin() + from, model.begin() + from + static_cast<std::ptrdiff_t>(length));
      const bool overlapping = from < to + static_cast<loff_t>(length) && to < from + static_cast<loff_t>(length);
      const ssize_t n = ::copy_file_range(fd, &from, fd, &to, length, 0);
      if (overlapping) {
        ASSERT_EQ(n, -1);
        ASSERT_EQ(errno, EINVAL) << std::strerror(errno);
        break;
      }
      ASSERT_GE(n, 0) << std::strerror(errno);
      place(static_cast<std::size_t>(to) - static_cast<std::size_t>(n),
            std::vector<char>(copied.begin(), copied.begin() + n));
      break;
    }
    default: { // read a range anywhere, inside a page or not
      const std::size_t at = below(kMostBytes);
      std::vector<char> read(sizes[below(std::size(sizes))]);
      const ssize_t n = ::pread(fd, read.data(), read.size(), static_cast<off_t>(at));
      ASSERT_GE(n, 0) << std::strerror(errno);
      const std::size_t expected = at < model.size() ? std::min(read.size(), model.size() - at) : 0;
      ASSERT_EQ(static_cast<std::size_t>(n), expected) << "at " << at;
      ASSERT_TRUE(std::equal(read.begin(), read.begin() + n, model.begin() + static_cast<std::ptrdiff_t>(std::min(at, model.size()))))
          << "at " << at << ", " << n << " bytes";
    }
    }
    if (step % 40 == 39) {
      ASSERT_EQ(differs(fd, model), "");
    }
  }
  // Ending inside the last page of the kernel's largest read: that read's reply fills
  // every page it spans.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMostBytes - 100)), 0) << std::strerror(errno);
  model.resize(kMostBytes - 100, '\0');
  ::close(fd);
  // Once more from a new descriptor with the file's pages dropped, so the file system answers.
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  EXPECT_EQ(differs(fd, model), "");
  ::close(fd);
  unmount(process);
}

INSTANTIATE_TEST_SUITE_P(Examples, DataRoad, testing::Values(kPassthrough, kPassthroughLowLevel, kMemfs),
                         exampleTestName);

} // namespace
} // namespace roadtest
