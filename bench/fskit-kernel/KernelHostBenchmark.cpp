// Sequential read and write of a large file and stat of many files, through
// the kernel host serving a passthrough volume of a temporary directory and on
// that directory directly, in one run. Options: --size-mib N (1024), --files N
// (10000), --load N (threads that spin during the measurements, for a loaded
// machine), --threads N (reader threads), --validity-s N (entry and attribute
// validity).
#include "FileWorkload.h"
#include "PassthroughVolume.h"

#include "fskit/kernel/KernelHost.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::check;
using bench::readFile;
using bench::seconds;
using bench::statFiles;
using bench::writeFile;

void report(const char* what, double direct, double mounted, const char* unit, double amount) {
  std::printf("%-28s direct %10.1f %s  mounted %10.1f %s  ratio %5.1f%%\n", what, amount / direct, unit,
              amount / mounted, unit, 100.0 * direct / mounted);
}

} // namespace

int main(int argc, char** argv) {
  std::size_t sizeMiB = 1024;
  int files = 10000;
  int load = 0;
  fskit::kernel::KernelHostOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--size-mib") sizeMiB = std::stoul(argv[i + 1]);
    else if (option == "--files") files = std::stoi(argv[i + 1]);
    else if (option == "--load") load = std::stoi(argv[i + 1]);
    else if (option == "--threads") options.readerThreads = static_cast<unsigned>(std::stoi(argv[i + 1]));
    else if (option == "--validity-s") options.entryValidity = options.attributeValidity = std::chrono::seconds(std::stoi(argv[i + 1]));
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "/dev/fuse is missing\n");
    return 1;
  }
  std::size_t size = sizeMiB << 20;

  std::string pattern = (std::filesystem::temp_directory_path() / "fskit-kernel-bench-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  std::filesystem::path root = pattern;
  std::string backing = (root / "backing").string();
  std::string mountPoint = (root / "mnt").string();
  std::filesystem::create_directories(backing + "/many");
  std::filesystem::create_directory(mountPoint);
  for (int i = 0; i < files; ++i) ::close(::creat((backing + "/many/f" + std::to_string(i)).c_str(), 0644));

  std::atomic<bool> spinning{true};
  std::vector<std::thread> spinners;
  for (int i = 0; i < load; ++i)
    spinners.emplace_back([&] {
      while (spinning.load(std::memory_order_relaxed)) {
      }
    });

  auto mount = [&] {
    return fskit::kernel::KernelHost::mount(std::make_shared<fskit::testing::PassthroughVolume>(backing), mountPoint, options);
  };
  double mib = static_cast<double>(sizeMiB);
  {
    auto host = mount();
    double direct = seconds([&] { writeFile(backing + "/direct.bin", size); });
    double mounted = seconds([&] { writeFile(mountPoint + "/mounted.bin", size); });
    report("sequential write", direct, mounted, "MiB/s", mib);
    host->unmount();
    host->wait();
  }
  {
    // A freshly mounted volume: nothing of the file is cached on the mount's side.
    auto host = mount();
    double direct = seconds([&] { readFile(backing + "/direct.bin", size); });
    double mounted = seconds([&] { readFile(mountPoint + "/direct.bin", size); });
    report("sequential read (cold mount)", direct, mounted, "MiB/s", mib);
    direct = seconds([&] { statFiles(backing + "/many", files); });
    mounted = seconds([&] { statFiles(mountPoint + "/many", files); });
    report("stat (cold mount)", direct, mounted, "stat/s", files);
    direct = seconds([&] { statFiles(backing + "/many", files); });
    mounted = seconds([&] { statFiles(mountPoint + "/many", files); });
    report("stat (again)", direct, mounted, "stat/s", files);
    host->unmount();
    host->wait();
  }
  spinning = false;
  for (auto& spinner : spinners) spinner.join();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
