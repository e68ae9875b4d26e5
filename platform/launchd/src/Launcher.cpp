/*
 * Starts jobs on demand: it listens on a socket for each Mach service and runs the job's program
 * when one of its sockets becomes readable. run() sets up signals and the directory watch, loads
 * the jobs through reload(), then serves everything from one poll loop. While a job runs, the loop
 * watches its pidfd; once reap() has cleared the pid, it watches the job's sockets again. The
 * launcher keeps its own copies of the sockets open throughout, so clients can connect between two
 * runs. A pid above zero marks a running job.
 */
#include "launchd/Launcher.h"

#include "log/Logger.h"
#include "launchd/SocketActivation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#ifndef SO_PASSRIGHTS
// For system headers that do not define the option. A kernel that does not know it just fails the
// setsockopt call in bindSocket(), whose result is not examined.
#define SO_PASSRIGHTS 83
#endif

namespace launchd {

namespace {

const oslog::Logger& logger() {
  static const oslog::Logger instance(std::string(oslog::kSubsystem), "launchd");
  return instance;
}

std::string errorText(int error) { return std::generic_category().message(error); }

// Returns false if the path and its terminating NUL do not fit. On Linux sun_path has 108 bytes,
// so 107 characters are the most that pass.
bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Raw system calls that return -1 and set errno on failure. A pidfd refers to one process for
// good, whereas a pid number can be reused, and it becomes readable in poll when the process ends.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

// Writes the decimal digits of `value` into `out` (room for 20); no allocation, for the
// child between fork and exec.
void formatPid(char* out, pid_t value) {
  // The digits come out last first and are then reversed: 407 is collected as 7, 0, 4 and written
  // as "407".
  char digits[20];
  int count = 0;
  auto number = static_cast<unsigned long>(value);
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0 && count < 20);
  for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  out[count] = '\0';
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

} // namespace

Launcher::Launcher(Options options) : options_(std::move(options)) {}

// Does the cleanup when run() leaves by an exception. After a normal return jobs_ is already empty
// and nothing is left to do here.
Launcher::~Launcher() {
  stopAll();
  for (auto& [label, job] : jobs_) {
    for (auto& socket : job.sockets) releaseSocket(socket);
  }
}

void Launcher::prepareServiceDirectory() {
  const auto& directory = options_.machServiceDirectory;
  if (!directory.is_absolute()) throw std::system_error(EINVAL, std::generic_category(), directory.string() + " is not absolute");
  // The error is ignored because a directory that could not be made fails the open below, which
  // reports it.
  std::error_code ignored;
  if (std::filesystem::create_directories(directory, ignored)) ::chmod(directory.c_str(), 0755);
  support::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), directory.string());
  // Clients trust a socket here to be the service's; nobody else may place one.
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::system_error(EPERM, std::generic_category(),
                            directory.string() + " is not owned by us or is writable by others");
  }
}

// Returns a non-blocking socket that is already listening, or throws. SOCK_SEQPACKET keeps message
// boundaries while still being connection-based.
support::UniqueFd Launcher::bindSocket(const std::string& name) {
  const std::filesystem::path path = options_.machServiceDirectory / name;
  sockaddr_un address;
  if (!fillAddress(path, address)) throw std::system_error(ENAMETOOLONG, std::generic_category(), path.string());
  support::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EADDRINUSE) throw std::system_error(errno, std::generic_category(), path.string());
    // A socket file left behind by a server that has gone may be replaced; a live one not.
    support::UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A successful connect proves that a process is listening, so the name is left to it. A file
    // whose server has ended refuses the connection.
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      throw std::system_error(EADDRINUSE, std::generic_category(), path.string() + ": another server listens on it");
    }
    struct stat info {};
    // lstat does not follow a symbolic link, and S_ISSOCK limits the unlink to sockets, so a
    // regular file of the same name is kept and reported as an error.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || ::unlink(path.c_str()) != 0 ||
        ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::system_error(errno ? errno : EADDRINUSE, std::generic_category(), path.string());
    }
  }
  // Anyone may connect; the service's peer requirement decides who is served. Until it runs
  // and trusts a peer, the kernel refuses that peer's descriptors (on kernels that can): a
  // user's sent before the service first started would otherwise wait in the connection,
  // and their release when it is turned away could stall the service.
  int refused = 0;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSRIGHTS, &refused, sizeof refused);
  // Connecting to a Unix socket needs write permission on its file, and the umask may have removed
  // it at bind. The mode is set before listen, so no client can connect before it is in force.
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(socket.get(), 128) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), path.string());
  }
  return socket;
}

// Unlinks the path only if it still holds the very socket bound here, judged by device and inode;
// another server may have put its own there since. An already released socket is skipped, so
// repeated calls do no harm.
void Launcher::releaseSocket(Socket& socket) {
  if (!socket.fd) return;
  const std::filesystem::path path = options_.machServiceDirectory / socket.name;
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == socket.device &&
      now.st_ino == socket.inode) {
    ::unlink(path.c_str());
  }
  socket.fd.reset();
}

// Brings the bound sockets in line with the definition. If the job holds a and b and now wants b
// and c, a is released, b keeps its waiting clients and c is bound. A name that cannot be bound is
// logged and left out, and the rest go on.
void Launcher::bindSockets(Job& job) {
  std::set<std::string> wanted(job.definition.machServices.begin(), job.definition.machServices.end());
  // Sockets of services the job no longer has go; those it keeps stay bound.
  for (auto& socket : job.sockets) {
    if (!wanted.contains(socket.name)) releaseSocket(socket);
  }
  std::erase_if(job.sockets, [](const Socket& socket) { return !socket.fd; });
  for (const auto& name : wanted) {
    if (std::any_of(job.sockets.begin(), job.sockets.end(), [&](const Socket& s) { return s.name == name; })) continue;
    try {
      Socket socket{name, bindSocket(name), 0, 0};
      struct stat info {};
      // Recorded for releaseSocket(), which compares them before it removes the file. If this
      // fails they stay 0 and the file will not be taken for ours.
      if (::lstat((options_.machServiceDirectory / name).c_str(), &info) == 0) {
        socket.device = info.st_dev;
        socket.inode = info.st_ino;
      }
      logger().info("Listening on {} for job {}", name, job.definition.label);
      job.sockets.push_back(std::move(socket));
    } catch (const std::system_error& error) {
      logger().error("Cannot listen on {} for job {}: {}", name, job.definition.label, error.what());
    }
  }
}

// Compares the job directory with jobs_: new labels are added, changed definitions replaced, and
// jobs whose file is gone or was skipped are unloaded. Running jobs are only signalled here; the
// loop in run() reaps them.
void Launcher::reload() {
  JobDirectory::Contents contents;
  try {
    contents = JobDirectory(options_.jobDirectory, ::geteuid()).read();
  } catch (const std::exception& error) {
    logger().error("Cannot read the jobs in {}: {}", options_.jobDirectory.string(), error.what());
    // An unreadable directory leaves the loaded jobs as they are instead of counting them all as
    // deleted.
    return;
  }
  for (const auto& skipped : contents.skipped) {
    logger().error("Ignoring job file {}: {}", skipped.file, skipped.reason);
  }
  std::set<std::string> present;
  for (auto& definition : contents.jobs) {
    present.insert(definition.label);
    auto found = jobs_.find(definition.label);
    if (found == jobs_.end()) {
      Job job;
      job.definition = std::move(definition);
      bindSockets(job);
      logger().info("Loaded job {} ({})", job.definition.label, job.definition.program.string());
      // The label is copied out first because the job it lives in is moved in the same call.
      std::string label = job.definition.label;
      jobs_.emplace(std::move(label), std::move(job));
      continue;
    }
    Job& job = found->second;
    // The file may come back while the old process is still ending; without this the loop in run()
    // would drop the job afterwards.
    job.removed = false;
    if (job.definition == definition) {
      struct stat program {};
      // A program file renamed over the old one has a different inode, even though the definition
      // is unchanged. The running process still executes the old file, so it is asked to end and
      // the next client gets the new one.
      if (job.pid > 0 && ::stat(job.definition.program.c_str(), &program) == 0 &&
          (program.st_dev != job.programDevice || program.st_ino != job.programInode)) {
        logger().info("Program of job {} was replaced; stopping pid {}", job.definition.label, job.pid);
        pidfdSignal(job.pidfd.get(), SIGTERM);
      }
      continue;
    }
    logger().info("Reloaded job {} ({})", definition.label, definition.program.string());
    job.definition = std::move(definition);
    bindSockets(job);
    // The replaced program must not go on serving: it ends, and the next client starts the new one.
    if (job.pid > 0) pidfdSignal(job.pidfd.get(), SIGTERM);
  }
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Job& job = it->second;
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    logger().info("Unloaded job {}", it->first);
    if (job.pid > 0) {
      // The entry has to stay until the process is reaped, since it holds the pid and pidfd. run()
      // erases it after that.
      job.removed = true;
      pidfdSignal(job.pidfd.get(), SIGTERM);
      ++it;
      continue;
    }
    for (auto& socket : job.sockets) releaseSocket(socket);
    it = jobs_.erase(it);
  }
}

// Forks and executes the program with its sockets as descriptors 3 and up, in the order of
// LISTEN_FDNAMES. Sockets a and b give LISTEN_FDS=2 and LISTEN_FDNAMES=a:b, with a at 3 and b at
// 4. A failed exec is not reported back directly: the job simply ends with status 127.
void Launcher::start(Job& job) {
  const auto& definition = job.definition;
  // Everything the child uses is made before fork: between fork and exec it may not allocate.
  std::vector<std::string> arguments = definition.arguments;
  // Holds pointers into the strings of `arguments`, which must not be changed or moved before the
  // exec.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::string fdNames = "LISTEN_FDNAMES=";
  for (std::size_t i = 0; i < job.sockets.size(); ++i) fdNames += (i ? ":" : "") + job.sockets[i].name;
  std::vector<std::string> environment = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "LISTEN_FDS=" + std::to_string(job.sockets.size()),
      fdNames,
      // The job ends with us: it checks that we started it, and asks again for our death's
      // signal, which the kernel forgets when a set-group-ID program starts.
      std::string(SocketActivation::kLauncherPidVariable) + "=" + std::to_string(::getpid()),
      "LISTEN_PID=" + std::string(24, '\0'),
  };
  // LISTEN_PID must name the child itself, whose pid is known only after fork. The zero bytes
  // reserve the room, and the child fills in the digits through this pointer without allocating.
  char* pidValue = environment.back().data() + std::strlen("LISTEN_PID=");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<int> fds;
  for (auto& socket : job.sockets) fds.push_back(socket.fd.get());
  const int count = static_cast<int>(fds.size());
  const std::string failure = "zvlaunchd: cannot execute " + definition.program.string() + "\n";
  const pid_t parent = ::getpid();
  const int devNull = devNull_.get();
  const char* program = definition.program.c_str();

  struct stat programInfo {};
  // Remembers which file is being started, so that reload() can tell when another one has taken
  // its path.
  if (::stat(program, &programInfo) == 0) {
    job.programDevice = programInfo.st_dev;
    job.programInode = programInfo.st_ino;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    logger().error("Cannot start job {}: {}", definition.label, errorText(errno));
    // A failed attempt counts for the throttle too. The client is still waiting on the socket, so
    // the loop would otherwise retry without a pause.
    job.lastStart = Clock::now();
    return;
  }
  if (pid == 0) {
    // A job does not outlive the launcher that would stop it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the launcher died between fork and prctl, no death signal will come; the changed parent
    // pid reveals it.
    if (::getppid() != parent) ::_exit(1);
    // run() blocks SIGTERM, SIGINT and SIGHUP, and a signal mask survives exec. Left as it is, the
    // job would not react to the SIGTERM meant to stop it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    // Standard input first: /dev/null may sit where a socket goes next.
    if (devNull >= 0 && ::dup2(devNull, STDIN_FILENO) < 0) ::_exit(126);
    int moved[64];
    // Two passes keep a dup2 from overwriting a socket not yet copied. With sockets at 4 and 3,
    // copying 4 straight to 3 would destroy the second; here both first move to 5 or above, then
    // to 3 and 4. The copies also lack the close-on-exec flag, so they survive the exec.
    for (int i = 0; i < count && i < 64; ++i) moved[i] = ::fcntl(fds[i], F_DUPFD, 3 + count);
    for (int i = 0; i < count && i < 64; ++i) {
      if (moved[i] < 0 || ::dup2(moved[i], 3 + i) < 0) ::_exit(126);
      ::close(moved[i]);
    }
    // The job gets its sockets and standard streams, nothing else of ours or of whoever
    // started us.
    if (::close_range(3 + count, ~0U, 0) != 0) ::_exit(126);
    formatPid(pidValue, ::getpid());
    ::execve(program, argv.data(), envp.data());
    // Reached only when execve fails. The text was built before fork, and standard error is still
    // open.
    ssize_t ignored = ::write(STDERR_FILENO, failure.data(), failure.size());
    (void)ignored;
    ::_exit(127);
  }
  job.pid = pid;
  // The child cannot have been reaped yet, so its pid still belongs to it even if it has already
  // ended.
  job.pidfd.reset(pidfdOpen(pid));
  job.lastStart = Clock::now();
  logger().info("Started job {} (pid {})", definition.label, pid);
}

// Collects an ended job without blocking. A result of 0 means it still runs and nothing changes;
// otherwise the pid is cleared, which lets run() watch the job's sockets again.
void Launcher::reap(Job& job) {
  int status = 0;
  pid_t ended = ::waitpid(job.pid, &status, WNOHANG);
  if (ended == 0) return;
  if (ended == job.pid) logger().info("Job {} (pid {}) {}", job.definition.label, job.pid, describeStatus(status));
  job.pid = -1;
  job.pidfd.reset();
}

// Sends SIGTERM to all running jobs at once and lets them share one deadline, so several slow jobs
// take no longer than one. Whatever is left is killed. Sockets are not touched; the callers
// release them afterwards.
void Launcher::stopAll() {
  std::vector<Job*> running;
  for (auto& [label, job] : jobs_) {
    if (job.pid <= 0) continue;
    pidfdSignal(job.pidfd.get(), SIGTERM);
    running.push_back(&job);
  }
  const auto deadline = Clock::now() + options_.exitTimeout;
  while (!running.empty()) {
    // Recomputed on each pass, so that an interrupted poll or one job ending early does not extend
    // the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::vector<pollfd> polled;
    for (Job* job : running) polled.push_back({job->pidfd.get(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (Job* job : running) reap(*job);
    std::erase_if(running, [](Job* job) { return job->pid <= 0; });
  }
  for (Job* job : running) {
    logger().error("Job {} (pid {}) did not stop; killing it", job->definition.label, job->pid);
    pidfdSignal(job->pidfd.get(), SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait may block; it is repeated only if a signal interrupts
    // it.
    while (::waitpid(job->pid, &status, 0) < 0 && errno == EINTR) {
    }
    job->pid = -1;
    job->pidfd.reset();
  }
}

// Runs until SIGTERM or SIGINT arrives, then stops the jobs and removes the sockets. SIGHUP
// reloads the jobs. Setup failures throw, except for a missing directory watch, which is only
// logged.
void Launcher::run() {
  prepareServiceDirectory();
  devNull_.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));

  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  // signalfd delivers only signals that are blocked; unblocked, SIGTERM would end the process
  // before it could stop its jobs.
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) throw std::system_error(errno, std::generic_category(), "sigprocmask");
  signals_.reset(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) throw std::system_error(errno, std::generic_category(), "signalfd");

  std::error_code ignored;
  if (std::filesystem::create_directories(options_.jobDirectory, ignored)) ::chmod(options_.jobDirectory.c_str(), 0755);
  inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // The watch is in place before the first reload(), so a change made during that reading is still
  // queued and noticed. Without inotify the descriptor is negative, and poll ignores such entries.
  if (!inotify_ || ::inotify_add_watch(inotify_.get(), options_.jobDirectory.c_str(),
                                       IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB) < 0) {
    logger().error("Cannot watch {}: {}; send SIGHUP after changing jobs", options_.jobDirectory.string(),
                   errorText(errno));
  }
  reload();

  bool stopping = false;
  while (!stopping) {
    // The first two entries are fixed, and watched[i] describes polled[i + 2]. The two lists must
    // therefore grow together.
    std::vector<pollfd> polled{{signals_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    struct Watched {
      Job* job;
      bool exit;
    };
    std::vector<Watched> watched;
    int timeout = -1;
    const auto now = Clock::now();
    for (auto& [label, job] : jobs_) {
      // The sockets of a running job are left out: they can be readable until the job accepts, and
      // poll would return at once over and over.
      if (job.pid > 0) {
        polled.push_back({job.pidfd.get(), POLLIN, 0});
        watched.push_back({&job, true});
        continue;
      }
      // A job started too recently has its sockets left out until the interval is over. With an
      // interval of 10 s and a start 3 s ago, poll sleeps at most 7001 ms; the extra millisecond
      // makes up for the cast rounding down. The shortest wait among the jobs wins.
      const auto allowed = job.lastStart + options_.throttleInterval;
      if (job.lastStart != Clock::time_point{} && now < allowed) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(allowed - now).count() + 1;
        timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
        continue;
      }
      for (auto& socket : job.sockets) {
        polled.push_back({socket.fd.get(), POLLIN, 0});
        watched.push_back({&job, false});
      }
    }
    int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (polled[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // The descriptor is non-blocking, so this drains all pending signals and stops when none is
      // left.
      while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP) {
          reload();
        } else {
          logger().info("Stopping on signal {}", info.ssi_signo);
          stopping = true;
        }
      }
    }
    // However many inotify events are queued, they lead to one reload at the end of the pass.
    // Their contents do not matter, since reload() reads the whole directory again.
    bool changed = false;
    if (polled[1].revents & POLLIN) {
      char events[4096];
      while (::read(inotify_.get(), events, sizeof events) > 0) changed = true;
    }
    // Several sockets of one job can be ready in the same pass. After a successful start the pid
    // test stops a second one; this set does so when fork failed and the pid is still unset.
    std::set<Job*> started;
    for (std::size_t i = 0; i < watched.size() && !stopping; ++i) {
      if (!(polled[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Job& job = *watched[i].job;
      if (watched[i].exit) {
        reap(job);
      } else if (job.pid <= 0 && !started.contains(&job)) {
        start(job);
        started.insert(&job);
      }
    }
    // Jobs that were unregistered while running go once they have ended.
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second.removed && it->second.pid <= 0) {
        for (auto& socket : it->second.sockets) releaseSocket(socket);
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    if (changed && !stopping) reload();
  }
  // The jobs end before their socket files disappear. Clearing jobs_ then leaves the destructor
  // nothing to repeat.
  stopAll();
  for (auto& [label, job] : jobs_) {
    for (auto& socket : job.sockets) releaseSocket(socket);
  }
  jobs_.clear();
}

} // namespace launchd
