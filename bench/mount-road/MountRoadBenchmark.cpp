// The whole road of a mount beside its floor: sequential write and read of a
// large file and stat of many files on a directory directly, through the kernel
// host serving an in-process passthrough volume of it (the floor), and through a
// file system mirroring it (passthrough_ll built against the installed library)
// mounted by the library's fskit backend: mount program, daemon, FSKit daemon,
// module, channel, socket and library. As root, after orvelfs-setup.
//
// mount_road_bench --file-system PROGRAM [--mount-point /Volumes/NAME]
//                  [--size-mib N (1024)] [--files N (10000)]
#include "FileWorkload.h"
#include "PassthroughVolume.h"

#include "diskarbitration/Disk.h"
#include "fskit/kernel/KernelHost.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct Times {
  double write = 0;
  double read = 0;
  double stat = 0;
};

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

// Writes a file of its own, then, on a fresh mount (nothing cached on the
// mount's side), reads the file written directly and stats the many files.
template <class Mount>
Times measure(const std::function<std::unique_ptr<Mount>()>& mount, const std::string& directory,
              const std::string& name, std::size_t size, int files) {
  Times times;
  {
    auto mounted = mount();
    times.write = bench::seconds([&] { bench::writeFile(directory + "/" + name + ".bin", size); });
  }
  auto mounted = mount();
  times.read = bench::seconds([&] { bench::readFile(directory + "/direct.bin", size); });
  times.stat = bench::seconds([&] { bench::statFiles(directory + "/many", files); });
  return times;
}

// How many times more work per second `a` does than `b`, in percent.
double percent(double a, double b) { return 100.0 * b / a; }

void report(const char* what, double direct, double floor, double road, const char* unit, double amount,
            double target) {
  std::printf("%-17s direct %9.1f %s  floor %9.1f %s  road %9.1f %s\n", what, amount / direct, unit, amount / floor,
              unit, amount / road, unit);
  double roadToFloor = percent(road, floor);
  std::printf("%-17s road/floor %6.1f%% (target >= %.0f%%: %s)  road/direct %6.1f%%  floor/direct %6.1f%%\n", "",
              roadToFloor, target, roadToFloor >= target ? "met" : "missed", percent(road, direct),
              percent(floor, direct));
}

} // namespace

int main(int argc, char** argv) {
  std::size_t sizeMiB = 1024;
  int files = 10000;
  std::string program;
  std::string roadMountPoint = "/Volumes/orvelfs-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--size-mib") sizeMiB = std::stoul(argv[i + 1]);
    else if (option == "--files") files = std::stoi(argv[i + 1]);
    else if (option == "--file-system") program = argv[i + 1];
    else if (option == "--mount-point") roadMountPoint = argv[i + 1];
  }
  if (program.empty() || ::geteuid() != 0) {
    std::fprintf(stderr, "usage (as root): mount_road_bench --file-system PROGRAM [--mount-point /Volumes/NAME] "
                         "[--size-mib N] [--files N]\n");
    return 64;
  }
  std::size_t size = sizeMiB << 20;

  std::string pattern = (std::filesystem::temp_directory_path() / "mount-road-bench-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  std::filesystem::path root = pattern;
  std::string backing = (root / "backing").string();
  std::string floorMountPoint = (root / "floor").string();
  std::filesystem::create_directories(backing + "/many");
  std::filesystem::create_directory(floorMountPoint);
  for (int i = 0; i < files; ++i) ::close(::creat((backing + "/many/f" + std::to_string(i)).c_str(), 0644));

  Times direct;
  direct.write = bench::seconds([&] { bench::writeFile(backing + "/direct.bin", size); });
  direct.read = bench::seconds([&] { bench::readFile(backing + "/direct.bin", size); });
  direct.stat = bench::seconds([&] { bench::statFiles(backing + "/many", files); });
  Times floor = measure<FloorMount>([&] { return std::make_unique<FloorMount>(backing, floorMountPoint); },
                                    floorMountPoint, "floor", size, files);
  Times road = measure<RoadMount>([&] { return std::make_unique<RoadMount>(program, backing, roadMountPoint); },
                                  roadMountPoint, "road", size, files);

  double mib = static_cast<double>(sizeMiB);
  std::printf("%zu MiB file, %d files; floor: kernel host with an in-process passthrough volume; road: %s through "
              "the whole road on %s\n",
              sizeMiB, files, program.c_str(), roadMountPoint.c_str());
  report("sequential write", direct.write, floor.write, road.write, "MiB/s", mib, 60);
  report("sequential read", direct.read, floor.read, road.read, "MiB/s", mib, 60);
  report("stat", direct.stat, floor.stat, road.stat, "stat/s", files, 40);

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
