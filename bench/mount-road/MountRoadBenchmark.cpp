// The whole road of a mount beside its floor: sequential write and read of a
// large file, stat of many files, `ls -l` of them, 4 KiB creates, random 4 KiB
// reads and an untar, directly on a directory, through the kernel host serving
// an in-process passthrough volume of it (the floor), and through a file system
// mirroring it (passthrough_ll built against the installed library) mounted by
// the library's fskit backend: mount program, daemon, FSKit daemon, module,
// channel, socket and library. As root, after orvelfs-setup (run.sh).
//
// mount_road_bench --file-system PROGRAM [--mount-point /Volumes/NAME]
//                  [--size-mib N (1024)] [--files N (10000)] [--random-reads N (20000)]
//                  [--tarball FILE]
//
// What one request costs on the road (code path; count.sh counts it per
// process with perf stat software events and strace -c, this machine has no
// hardware counters). A cold stat is one LOOKUP:
//   kernel -> kernel host reader (module process, readv of /dev/fuse)
//   -> FSKit bridge: a task started on the pool (hand-off 1, a futex wake
//      unless the pool's watcher spins)
//   -> item lock, channel: one sendmsg on the socket
//   -> library worker wakes (epoll), reads header and body (2 reads),
//      passthrough_ll answers, one sendmsg
//   -> module's socket reader (recv) resolves the reply; the waiting task
//      resumes on the pool (hand-off 2: the runtime resumes by posting)
//   -> entry entered in the item store, answered to the kernel host; its
//      attribute read is answered from the entry on the same thread (before:
//      a second task, a GETATTR round trip and two more hand-offs)
//   -> writev of the answer to /dev/fuse.
// A 1 MiB READ takes the same hops; the library gathers the file's bytes into
// a buffer it keeps per thread (before: a fresh 1 MiB mapping, 257 page
// faults, per reply), both socket ends hold a whole message, and the kernel
// host copies each byte three times (our buffer, the kernel, the reader).
// The two pool hand-offs per request are the design's (a task is started by
// posting, a continuation resumes by posting) and stay.
//
// Figures, Release, load 18-23 (six other helpers building), one run of
// --size-mib 256 --files 2000 --random-reads 5000, road vs floor in the same run:
//   sequential write  floor   277 MiB/s  road   173 MiB/s  road/floor 62%
//   sequential read   floor  1199 MiB/s  road   469 MiB/s  road/floor 39%
//   stat              floor 17622 /s     road  2020 /s     road/floor 12%
//   ls -l             floor 31559 /s     road  2082 /s     road/floor  7%
//   4 KiB creates     floor  3627 /s     road   407 /s     road/floor 11%
//   random 4 KiB read floor 24523 /s     road  2542 /s     road/floor 10%
//   untar (repo tree) floor  0.7 s       road  8.2 s       road/floor  9%
#include "FileWorkload.h"
#include "PassthroughVolume.h"

#include "diskarbitration/Disk.h"
#include "fskit/kernel/KernelHost.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using bench::check;

// Seconds each workload took on one of the three.
struct Times {
  double write = 0;
  double read = 0;
  double stat = 0;
  double list = 0;
  double creates = 0;
  double randomReads = 0;
  double untar = 0;
  double oneReader = 0;    // one file of readerSize alone
  double eightReaders = 0; // eight of them at once
};

struct Workload {
  std::size_t size = 0;
  int files = 0;
  int randomReads = 0;
  std::string tarball;
  std::size_t readerSize = 0;
};

constexpr int kReaders = 8;

// A file system process mounted through the road; unmounting ends it.
class RoadMount {
public:
  RoadMount(const std::string& program, const std::string& source, const std::string& mountPoint)
      : mountPoint_(mountPoint) {
    std::vector<std::string> arguments = {program, "-f", "-o", "backend=fskit", "-o", "source=" + source, mountPoint};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    check(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0, "spawn the file system");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!diskarbitration::Disk::fromVolumePath(mountPoint_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::fprintf(stderr, "the file system ended before %s was mounted\n", mountPoint_.c_str());
        std::exit(1);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "%s was not mounted within a minute\n", mountPoint_.c_str());
        ::kill(pid_, SIGTERM);
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  RoadMount(const RoadMount&) = delete;
  RoadMount& operator=(const RoadMount&) = delete;
  ~RoadMount() {
    check(::umount2(mountPoint_.c_str(), 0) == 0, "unmount the road");
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

private:
  std::string mountPoint_;
  pid_t pid_ = -1;
};

// A directory served by the kernel host, as the module serves its volume.
class FloorMount {
public:
  FloorMount(const std::string& source, const std::string& mountPoint)
      : host_(fskit::kernel::KernelHost::mount(std::make_shared<fskit::testing::PassthroughVolume>(source), mountPoint,
                                               {})) {}
  FloorMount(const FloorMount&) = delete;
  FloorMount& operator=(const FloorMount&) = delete;
  ~FloorMount() {
    host_->unmount();
    host_->wait();
  }

private:
  std::unique_ptr<fskit::kernel::KernelHost> host_;
};

// Writes a file and many small ones of its own and unpacks the tarball, then,
// each on a fresh mount (nothing cached on the mount's side), reads the file
// written directly and stats the many files, lists them long, and reads the
// large file at random places. `directory` is where the files are seen,
// `name` what this mount calls its own files.
template <class Mount>
Times measure(const std::function<std::unique_ptr<Mount>()>& mount, const std::string& directory,
              const std::string& name, const Workload& work) {
  Times times;
  {
    auto mounted = mount();
    times.write = bench::seconds([&] { bench::writeFile(directory + "/" + name + ".bin", work.size); });
    times.creates = bench::seconds([&] { bench::createFiles(directory + "/" + name + "-small", work.files, 4096); });
    if (!work.tarball.empty())
      times.untar = bench::seconds([&] { bench::untar(work.tarball, directory + "/" + name + "-tree"); });
  }
  {
    auto mounted = mount();
    times.read = bench::seconds([&] { bench::readFile(directory + "/direct.bin", work.size); });
    times.stat = bench::seconds([&] { bench::statFiles(directory + "/many", work.files); });
  }
  {
    auto mounted = mount();
    times.list = bench::seconds([&] { check(bench::listLong(directory + "/many") >= work.files, "listing"); });
  }
  {
    auto mounted = mount();
    times.randomReads =
        bench::seconds([&] { bench::readRandom(directory + "/direct.bin", work.size, work.randomReads); });
  }
  {
    auto mounted = mount();
    times.oneReader = bench::seconds([&] { bench::readFile(bench::readerFile(directory, 0), work.readerSize); });
  }
  auto mounted = mount();
  times.eightReaders = bench::seconds([&] { bench::readTogether(directory, kReaders, work.readerSize); });
  return times;
}

// How many times more work per second `a` does than `b`, in percent.
double percent(double a, double b) { return 100.0 * b / a; }

// Each figure as work per second (or, with `inSeconds`, the time it took), and
// the ratios; `target` is the least road/floor the road is held to (0: none).
void report(const char* what, double direct, double floor, double road, const char* unit, double amount,
            double target, bool inSeconds = false) {
  auto figure = [&](double took) { return inSeconds ? took : amount / took; };
  std::printf("%-17s direct %9.1f %s  floor %9.1f %s  road %9.1f %s\n", what, figure(direct), unit, figure(floor),
              unit, figure(road), unit);
  double roadToFloor = percent(road, floor);
  std::printf("%-17s road/floor %6.1f%%", "", roadToFloor);
  if (target > 0) std::printf(" (target >= %.0f%%: %s)", target, roadToFloor >= target ? "met" : "missed");
  std::printf("  road/direct %6.1f%%  floor/direct %6.1f%%\n", percent(road, direct), percent(floor, direct));
}

} // namespace

int main(int argc, char** argv) {
  std::size_t sizeMiB = 1024;
  Workload work;
  work.files = 10000;
  work.randomReads = 20000;
  std::string program;
  std::string roadMountPoint = "/Volumes/orvelfs-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--size-mib") sizeMiB = std::stoul(argv[i + 1]);
    else if (option == "--files") work.files = std::stoi(argv[i + 1]);
    else if (option == "--random-reads") work.randomReads = std::stoi(argv[i + 1]);
    else if (option == "--tarball") work.tarball = argv[i + 1];
    else if (option == "--file-system") program = argv[i + 1];
    else if (option == "--mount-point") roadMountPoint = argv[i + 1];
  }
  if (program.empty() || ::geteuid() != 0) {
    std::fprintf(stderr, "usage (as root): mount_road_bench --file-system PROGRAM [--mount-point /Volumes/NAME] "
                         "[--size-mib N] [--files N] [--random-reads N] [--tarball FILE]\n");
    return 64;
  }
  work.size = sizeMiB << 20;
  // Whole chunks, at least 16 MiB each.
  work.readerSize = std::max<std::size_t>(sizeMiB / 4, 16) << 20;

  std::string pattern = (std::filesystem::temp_directory_path() / "mount-road-bench-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  std::filesystem::path root = pattern;
  std::string backing = (root / "backing").string();
  std::string floorMountPoint = (root / "floor").string();
  std::filesystem::create_directories(backing + "/many");
  std::filesystem::create_directory(floorMountPoint);
  for (int i = 0; i < work.files; ++i) ::close(::creat((backing + "/many/f" + std::to_string(i)).c_str(), 0644));

  Times direct;
  direct.write = bench::seconds([&] { bench::writeFile(backing + "/direct.bin", work.size); });
  direct.creates = bench::seconds([&] { bench::createFiles(backing + "/direct-small", work.files, 4096); });
  if (!work.tarball.empty())
    direct.untar = bench::seconds([&] { bench::untar(work.tarball, backing + "/direct-tree"); });
  direct.read = bench::seconds([&] { bench::readFile(backing + "/direct.bin", work.size); });
  direct.stat = bench::seconds([&] { bench::statFiles(backing + "/many", work.files); });
  direct.list = bench::seconds([&] { check(bench::listLong(backing + "/many") >= work.files, "listing"); });
  direct.randomReads = bench::seconds([&] { bench::readRandom(backing + "/direct.bin", work.size, work.randomReads); });
  for (int i = 0; i < kReaders; ++i) bench::writeFile(bench::readerFile(backing, i), work.readerSize);
  direct.oneReader = bench::seconds([&] { bench::readFile(bench::readerFile(backing, 0), work.readerSize); });
  direct.eightReaders = bench::seconds([&] { bench::readTogether(backing, kReaders, work.readerSize); });
  Times floor = measure<FloorMount>([&] { return std::make_unique<FloorMount>(backing, floorMountPoint); },
                                    floorMountPoint, "floor", work);
  Times road = measure<RoadMount>([&] { return std::make_unique<RoadMount>(program, backing, roadMountPoint); },
                                  roadMountPoint, "road", work);

  double mib = static_cast<double>(sizeMiB);
  double files = work.files;
  std::printf("%zu MiB file, %d files, %d random reads; floor: kernel host with an in-process passthrough volume; "
              "road: %s through the whole road on %s\n",
              sizeMiB, work.files, work.randomReads, program.c_str(), roadMountPoint.c_str());
  report("sequential write", direct.write, floor.write, road.write, "MiB/s", mib, 60);
  report("sequential read", direct.read, floor.read, road.read, "MiB/s", mib, 60);
  report("stat", direct.stat, floor.stat, road.stat, "stat/s", files, 40);
  report("ls -l", direct.list, floor.list, road.list, "entry/s", files, 0);
  report("4 KiB creates", direct.creates, floor.creates, road.creates, "file/s", files, 0);
  report("random 4 KiB read", direct.randomReads, floor.randomReads, road.randomReads, "read/s", work.randomReads, 0);
  if (!work.tarball.empty()) report("untar", direct.untar, floor.untar, road.untar, "s", 1, 0, true);
  double readersMiB = static_cast<double>(work.readerSize >> 20);
  report("1 reader", direct.oneReader, floor.oneReader, road.oneReader, "MiB/s", readersMiB, 0);
  report("8 readers", direct.eightReaders, floor.eightReaders, road.eightReaders, "MiB/s", kReaders * readersMiB, 0);
  auto scaling = [&](const Times& times) { return kReaders * times.oneReader / times.eightReaders; };
  std::printf("%-17s direct %9.1fx       floor %9.1fx       road %9.1fx (target >= 4x: %s)\n", "8 readers / 1",
              scaling(direct), scaling(floor), scaling(road), scaling(road) >= 4 ? "met" : "missed");

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
