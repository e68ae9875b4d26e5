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
// What one request costs on the road, counted by count.sh (perf stat
// --per-thread software events and sched:sched_wakeup, the kernel's
// fuse:fuse_request_send tracepoint, strace -c; this machine has no hardware
// counters), Release, 2000 files / 256 MiB, cores 5-7, per request:
//
//   cold stat = 1 LOOKUP          before         now
//   module threads woken          3 (reader,     2 (kernel host reader,
//                                 pool x2)        socket reader)
//   module switches               7.4            2.5 (reader 1.1, socket 1.4)
//   module syscalls               15.1           6.5: readv 2 (1 EAGAIN),
//                                 (sched_yield    epoll_wait 1, sendmsg 1,
//                                 3.3, futex 4.3) recv 1, writev 1, mprotect .35
//   file system switches/syscalls 1.5 / 7.4      1.3 / 7.0: epoll_wait 1, poll 1,
//                                                 read 2, openat 1, fstatat 1, sendmsg 1
//   1 MiB read = 1 READ (1 MiB on every hop)
//   module switches / syscalls    5.7 / 15.9     2.0 / 7.6 (futex 7.5 -> 0.2)
//   file system switches/syscalls 2.5 / 9.2      1.9 / 9.6
//
// The hops of a cold stat now: stat -> kernel -> kernel host reader (wake-up 1:
// readv, the FSKit bridge starts the operation's task on this thread: item
// lock, channel, one sendmsg) -> library worker (wake-up 2: epoll_wait, poll,
// header and body read, passthrough_ll's openat + fstatat, one sendmsg) ->
// module socket reader (wake-up 3: recv, resolves the request and continues
// its task itself: item store, reply, the attributes from the entry, writev
// to /dev/fuse) -> the caller (wake-up 4). Before, a pool thread was woken to
// start the task and another to continue it after the reply (the pool's
// watcher spun with sched_yield meanwhile). Copies of a 1 MiB read: file ->
// library buffer (pread), -> socket, -> module buffer (recv), -> FSKit's
// buffer (the module's read), -> kernel (writev); the floor has two.
//
// Limits of this machine and this design (measured with a pipe-less socket
// ping-pong of two threads and a getppid loop, cores 5-7): a system call costs
// 1.3-1.4 us and a round trip between two threads 32 us (15 us on one core),
// so about 16 us per wake-up: the machine is paravirtualised and every kernel
// entry and wake-up is dear. The floor answers a cold stat with 2 wake-ups
// (caller -> kernel host -> caller, ~50-70 us); the road relays through a
// second process and cannot take fewer than 4 (kernel -> module -> file
// system -> module -> kernel) plus twice the system calls, so a latency-bound
// stat stays near a quarter of the floor (4097 vs 17002/s), not 40%; and the
// floor's own 2 wake-ups keep it at ~6% of a direct stat (3-4 us), not 25%.
// ls -l and creates pay the same per message, and more messages: the module
// fetches each listed entry's attributes with a LOOKUP and a FORGET, one at a
// time as the listing holds the directory's lock, and the kernel host then
// looks each entry up again to give the kernel a node (3 messages per entry);
// a 4 KiB create takes several round trips (lookup, create, write, release
// and more). With three cores for the caller, the module and the file system,
// eight readers at once cannot run eight times as much: directly on the disk
// they reach 0.5x of one reader's rate, on the floor 2.2x, through the road
// 1.5x (the one socket reader copies every reply twice).
//
// Figures, Release, 512 MiB, 10000 files, 10000 random reads, everything run
// by run.sh under taskset -c 5-7 (the world: services, module, file system,
// benchmark) while other work kept cores 0-4 busy (load 43-46); medians of
// three runs, each road beside its floor and direct in the same run:
//                     direct        floor          road       road/floor  floor/direct
//   sequential write   527 MiB/s     161 MiB/s      139 MiB/s    92%         29%
//   sequential read  11052 MiB/s    2246 MiB/s     1005 MiB/s    40%         21%
//   stat            276371 /s      17002 /s        4097 /s       23%          6%
//   ls -l           263447 /s      33713 /s        4364 /s       12%         12%
//   4 KiB creates    49570 /s       3822 /s         667 /s       18%          8%
//   random 4K read  316500 /s      26309 /s        9614 /s       35%          7%
//   untar              0.1 s         0.7 s          2.3 s        27%          9%
//   8 readers / 1      0.5x          2.2x           1.5x
// Loaded (with-busy-loops.sh -n 3: one busy loop per core of 5-7, one run):
// road write 30 MiB/s, read 227 MiB/s, stat 497/s, ls -l 1014/s, creates
// 164/s, random reads 646/s, untar 22.7 s: 7-25% of the quiet road, and
// road/floor write 92%, read 50%, stat 3%, ls -l 16%. The directory itself
// keeps only 15-18% (read 1612 MiB/s, stat 48666/s): every thread shares its
// core with a loop at the same priority, and a request that must wake four
// threads in turn waits for a time slice at each, so keeping half the quiet
// figure is out of reach while every core is busy.
// Before these changes, in one run beside each other (256 MiB, 2000 files,
// load 15): road/floor write 37%, read 37%, stat 16%, ls -l 10%, creates 17%,
// random reads 23%, untar 20%; after, same conditions: 74%, 51-60%, 25%,
// 13%, 19-21%, 29-35%, 19-26%.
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
