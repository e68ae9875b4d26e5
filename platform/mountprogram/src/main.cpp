// orvelfs mount [-o OPTIONS] [-q] MOUNTPOINT: the host application's mount program, run by
// the FUSE library with _FUSE_COMMFD naming its end of the hand-over socket.
#include "mountprogram/MountCommand.h"
#include "mountprogram/MountEnvironment.h"
#include "mountprogram/MountProgram.h"

#include "log/Logger.h"
#include "support/ProgramVersion.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The descriptor in _FUSE_COMMFD, when it names an open stream socket.
std::optional<int> communicationSocket() {
  const char* text = std::getenv("_FUSE_COMMFD");
  if (!text) return std::nullopt;
  std::string_view digits(text);
  int fd = -1;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (error != std::errc() || end != digits.data() + digits.size() || fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return fd;
}

} // namespace

int main(int argc, char** argv) {
  const oslog::Logger log(std::string(oslog::kSubsystem), "mountprogram");
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf("usage: %s\n"
                "The host's mount program. A file system's FUSE library runs it to mount through\n"
                "the launch services; it is not run by hand. Mount by running the file system:\n"
                "  myfs MOUNTPOINT\n",
                mountprogram::MountCommand::kUsage);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("orvelfs %s\n", support::kProgramVersion);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::optional<mountprogram::MountCommand> command;
  try {
    command = mountprogram::MountCommand::parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const mountprogram::UsageError& error) {
    std::fprintf(stderr, "orvelfs: %s\n", error.what());
    return 64;
  }
  // The library names the file system's executable; it only names the mount.
  if (const char* program = std::getenv("_FUSE_DAEMON_PATH")) command->fileSystemProgram = program;
  std::optional<int> library = communicationSocket();
  if (!library) {
    std::fprintf(stderr, "orvelfs: _FUSE_COMMFD names no socket: the FUSE library runs this program\n");
    return 64;
  }
  // Its own descriptor must not reach the services this program talks to.
  ::fcntl(*library, F_SETFD, FD_CLOEXEC);

  // The user giving up (Ctrl-C, a SIGTERM, the terminal gone) ends the attempt through
  // the undo path rather than leaving the services waiting for a mount nobody wants.
  // Blocked before any thread starts, so only the waiter started below takes them.
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&stopping, signal);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

  std::optional<mountprogram::MountEnvironment> environment;
  try {
    environment = mountprogram::MountEnvironment::ofRunningProgram();
  } catch (const std::exception& error) {
    log.error("Failed to mount {}: {}", command->mountPoint.string(), error.what());
    std::int32_t status = EACCES;
    (void)::send(*library, &status, sizeof status, MSG_NOSIGNAL);
    return 1;
  }
  auto services = environment->xpcEnvironment();
  mountprogram::MountProgram program(std::move(*environment), std::move(services));

  std::atomic<bool> finished = false;
  std::thread waiter([&] {
    for (;;) {
      int received = 0;
      if (sigwait(&stopping, &received) != 0) continue;
      if (finished.load()) return;
      program.interrupt(received);
    }
  });
  int status = program.run(*command, *library, ::getuid(), ::getgid());
  finished.store(true);
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return status == 0 ? 0 : 1;
}
