// The kernel host's own floor, on both of its readers in one run: the kernel
// host serving a passthrough volume of a temporary directory through /dev/fuse
// and through the per-CPU rings (the fuse module's enable_uring parameter is
// switched on for the rings and set back after), each beside the directory
// itself. As root. Options: --size-mib N (1024), --files N (10000), --threads
// N (/dev/fuse reader threads), --validity-s N (entry and attribute validity),
// --readers device,ring (which, in that order).
#include "FileWorkload.h"
#include "PassthroughVolume.h"

#include "fskit/kernel/KernelHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::check;
using bench::seconds;

constexpr const char* uringParameter = "/sys/module/fuse/parameters/enable_uring";

// Gives an empty string when the file cannot be read, which main() takes as a sign to leave the
// parameter alone.
std::string parameter() {
  std::ifstream file(uringParameter);
  std::string value;
  std::getline(file, value);
  return value;
}

// The explicit flush makes a refused write show in the stream state before the check; left to the
// destructor, the error would go unnoticed.
void setParameter(const std::string& value) {
  std::ofstream file(uringParameter);
  file << value;
  file.flush();
  check(static_cast<bool>(file), "set enable_uring");
}

// Seconds each workload took.
struct Times {
  double write = 0;
  double read = 0;
  double stat = 0;
  double list = 0;
  double creates = 0;
};

// The member pointer picks one workload out of every Times. Rates are amount over seconds, and the
// share is direct time over reader time: 1024 MiB in 0.5 s direct is 2048.0 MiB/s, and a reader
// taking 0.8 s shows 1280.0 and 62.5%.
void report(const char* what, double direct, const std::vector<std::pair<std::string, Times>>& runs,
            double Times::*field, const char* unit, double amount) {
  std::printf("%-17s direct %10.1f %s", what, amount / direct, unit);
  for (const auto& [name, times] : runs)
    std::printf("  %s %9.1f (%5.1f%%)", name.c_str(), amount / (times.*field), 100.0 * direct / (times.*field));
  // Compares the second reader with the first: 0.8 s for the first and 0.64 s for the second print
  // 125.0%, so above 100 the second is faster.
  if (runs.size() == 2)
    std::printf("  %s/%s %5.1f%%", runs[1].first.c_str(), runs[0].first.c_str(),
                100.0 * (runs[0].second.*field) / (runs[1].second.*field));
  std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
  std::size_t sizeMiB = 1024;
  int files = 10000;
  std::vector<std::string> readers = {"device", "ring"};
  fskit::kernel::KernelHostOptions options;
  // Arguments are taken in pairs. An unknown option is skipped along with its value, and a last
  // option without a value is ignored: "--files 100 --threads" sets only the file count.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    std::string value = argv[i + 1];
    if (option == "--size-mib") sizeMiB = std::stoul(value);
    else if (option == "--files") files = std::stoi(value);
    else if (option == "--threads") options.readerThreads = static_cast<unsigned>(std::stoi(value));
    else if (option == "--validity-s") options.entryValidity = options.attributeValidity = std::chrono::seconds(std::stoi(value));
    else if (option == "--readers") {
      readers.clear();
      // For "device,ring" the first comma is at 6, giving "device"; the next search starts at 7,
      // finds none and is capped at the length 11, giving "ring"; then 12 ends the loop.
      for (std::size_t at = 0; at <= value.size();) {
        std::size_t comma = std::min(value.find(',', at), value.size());
        readers.push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
    }
  }
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "usage (as root, with /dev/fuse): fskit_kernel_bench [--size-mib N] [--files N] "
                         "[--threads N] [--validity-s N] [--readers device,ring]\n");
    return 64;
  }
  std::size_t size = sizeMiB << 20;
  // Kept so that the setting can be put back after the last run.
  std::string before = parameter();

  std::string pattern = (std::filesystem::temp_directory_path() / "fskit-kernel-bench-XXXXXX").string();
  // mkdtemp writes the chosen name into pattern itself, so root must be taken from it after this
  // call.
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  std::filesystem::path root = pattern;
  std::string backing = (root / "backing").string();
  std::string mountPoint = (root / "mnt").string();
  std::filesystem::create_directories(backing + "/many");
  std::filesystem::create_directory(mountPoint);
  // Made directly in the backing directory, so the direct runs and every mount stat and list the
  // same empty files.
  for (int i = 0; i < files; ++i) ::close(::creat((backing + "/many/f" + std::to_string(i)).c_str(), 0644));

  Times direct;
  // Written and synced ahead of the timing, so the measured rewrite starts from an existing file.
  bench::writeFile(backing + "/direct.bin", size);
  bench::syncFileSystem(backing);
  direct.write = seconds([&] { bench::rewriteFile(backing + "/direct.bin", size); });
  direct.read = seconds([&] { bench::readFile(backing + "/direct.bin", size); });
  direct.stat = seconds([&] { bench::statFiles(backing + "/many", files); });
  direct.list = seconds([&] { check(bench::listLong(backing + "/many") >= files, "listing"); });
  direct.creates = seconds([&] { bench::createFiles(backing + "/direct-small", files, 4096); });

  std::vector<std::pair<std::string, Times>> runs;
  for (const auto& reader : readers) {
    // Any name other than "ring" runs on /dev/fuse; the name also labels the report and the files.
    bool ring = reader == "ring";
    // Set before mount() is called, so that each host starts with the value its reader needs.
    if (!before.empty()) setParameter(ring ? "Y" : "N");
    options.ioUring = ring;
    // Captures options by reference and so sees the ioUring value just set. Each call makes a new
    // volume over the same backing directory.
    auto mount = [&] {
      return fskit::kernel::KernelHost::mount(std::make_shared<fskit::testing::PassthroughVolume>(backing),
                                              mountPoint, options);
    };
    // The host is destroyed only after wait() returns, and the pointer is left null for the next
    // mount.
    auto unmount = [](std::unique_ptr<fskit::kernel::KernelHost>& host) {
      host->unmount();
      host->wait();
      host.reset();
    };
    Times times;
    // Each on a fresh mount: nothing cached on the mount's side.
    auto host = mount();
    // All readers write into the same backing directory, so the reader's name keeps their files
    // apart.
    std::string file = mountPoint + "/" + reader + ".bin";
    bench::writeFile(file, size);
    bench::syncFileSystem(backing);
    times.write = seconds([&] { bench::rewriteFile(file, size); });
    times.creates = seconds([&] { bench::createFiles(mountPoint + "/" + reader + "-small", files, 4096); });
    unmount(host);
    host = mount();
    // Reads the file that the direct run read, so both figures cover the same data.
    times.read = seconds([&] { bench::readFile(mountPoint + "/direct.bin", size); });
    times.stat = seconds([&] { bench::statFiles(mountPoint + "/many", files); });
    unmount(host);
    // The stat run has just touched every file in this directory; without a new mount the listing
    // could profit from attributes cached then.
    host = mount();
    times.list = seconds([&] { check(bench::listLong(mountPoint + "/many") >= files, "listing"); });
    unmount(host);
    runs.emplace_back(reader, times);
  }
  if (!before.empty()) setParameter(before);

  std::printf("%zu MiB file, %d files; each reader's figure and, in brackets, its share of direct\n", sizeMiB, files);
  report("sequential write", direct.write, runs, &Times::write, "MiB/s", static_cast<double>(sizeMiB));
  report("sequential read", direct.read, runs, &Times::read, "MiB/s", static_cast<double>(sizeMiB));
  // From here on the amount is the number of files, so the rates are files per second.
  report("cold stat", direct.stat, runs, &Times::stat, "/s", files);
  report("ls -l", direct.list, runs, &Times::list, "entry/s", files);
  report("4 KiB creates", direct.creates, runs, &Times::creates, "/s", files);
  // With an error code remove_all reports failure without throwing, so a failed cleanup does not
  // spoil a finished run.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
