#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace xpctest {

// How many descriptors this process holds open.
inline int openDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1; // the listing's own
}

// Collects values handed over from other threads; waits with a generous timeout.
template <class T> class Inbox {
public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  // Waits until at least `count` values arrived; false on timeout.
  bool waitFor(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
  }
  std::vector<T> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

// How to start a child beyond its arguments.
struct Launch {
  // Run as this user and group, without supplementary groups (needs root).
  std::optional<std::pair<uid_t, gid_t>> user;
  // Added to our environment.
  std::vector<std::string> environment;
  // Our descriptor `first` becomes the child's `second`.
  std::vector<std::pair<int, int>> descriptors;
  // The child's limit on open descriptors; 0 keeps ours.
  rlim_t openFiles = 0;
};

// A child process with its standard output on a pipe; killed and reaped when it goes.
class Child {
public:
  // `listening`, when given, becomes descriptor 3 of the child, announced the way socket
  // activation does (the child names itself in LISTEN_PID).
  explicit Child(std::vector<std::string> arguments, int listening = -1)
      : Child(std::move(arguments), listening >= 0 ? Launch{{}, {"LISTEN_FDS=1"}, {{listening, 3}}, 0} : Launch{}) {}

  Child(std::vector<std::string> arguments, Launch launch) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
    for (auto& variable : launch.environment) environment.push_back(variable);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Only system calls between fork and exec: this process has threads.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      for (auto [ours, theirs] : launch.descriptors) {
        if (ours == theirs) {
          ::fcntl(ours, F_SETFD, 0);
        } else {
          ::dup2(ours, theirs);
        }
      }
      if (launch.openFiles != 0) {
        rlimit limit{launch.openFiles, launch.openFiles};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (launch.user && (::setgroups(0, nullptr) != 0 || ::setresgid(launch.user->second, launch.user->second, launch.user->second) != 0 ||
                          ::setresuid(launch.user->first, launch.user->first, launch.user->first) != 0)) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // One line of output (blocking; the child writes it or exits).
  std::string readLine() {
    std::string line;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // The exit status, or -1 when it ended by a signal.
  int wait() {
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return *status_;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::optional<int> status_;
};

// A fresh directory under the system's temporary directory, removed afterwards.
class TemporaryDirectory {
public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "xpc-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Runs a program (no shell) with its output discarded; its exit status, -1 when it ended
// by a signal.
inline int run(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs an account tool until it gets its lock (other tests change the account files too).
inline bool runAccountTool(std::vector<std::string> arguments) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int status = run(arguments);
    if (status == 0) return true;
    // 1 and 10: another tool holds the lock; 8: processes of the user are still ending.
    if (status != 1 && status != 8 && status != 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A system group, or an unprivileged user with a group of its own, made for one test (as
// root) and removed afterwards.
class TestAccount {
public:
  enum class Kind { group, user };

  TestAccount(Kind kind, const std::string& tag) : kind_(kind) {
    name_ = "orvelfs-test-" + std::to_string(::getpid()) + "-" + tag;
    remove(); // left over by a run of the same pid that crashed
    if (kind_ == Kind::group) {
      if (!runAccountTool({"/usr/sbin/groupadd", "--system", name_})) return;
      if (group* entry = ::getgrnam(name_.c_str())) gid_ = entry->gr_gid;
    } else {
      if (!runAccountTool({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--shell",
                           "/usr/sbin/nologin", name_})) {
        return;
      }
      if (passwd* entry = ::getpwnam(name_.c_str())) {
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
      }
    }
  }
  ~TestAccount() { remove(); }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool valid() const { return gid_ != static_cast<gid_t>(-1); }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  std::pair<uid_t, gid_t> credentials() const { return {uid_, gid_}; }

private:
  void remove() {
    if (kind_ == Kind::user && ::getpwnam(name_.c_str())) runAccountTool({"/usr/sbin/userdel", name_});
    if (::getgrnam(name_.c_str())) runAccountTool({"/usr/sbin/groupdel", name_});
  }

  Kind kind_;
  std::string name_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
};

// Installs `source` as a registered executable is installed: owned by root, writable by
// nobody else, set-group-ID to `group` (or plainly 0755 when no group is given).
inline void installExecutable(const std::filesystem::path& source, const std::filesystem::path& target,
                              std::optional<gid_t> group) {
  // Beside it first, then renamed over: a file that may be running cannot be rewritten.
  std::filesystem::path fresh = target;
  fresh += ".new";
  std::filesystem::copy_file(source, fresh, std::filesystem::copy_options::overwrite_existing);
  if (::chown(fresh.c_str(), 0, group.value_or(0)) != 0) std::abort();
  // After chown, which clears the set-group-ID bit.
  if (::chmod(fresh.c_str(), group ? 02755 : 0755) != 0) std::abort();
  std::filesystem::rename(fresh, target);
}

} // namespace xpctest
