#include "launchd/Blesser.h"

#include "launchd/EmbeddedPropertyList.h"
#include "launchd/JobDefinition.h"

#include "support/UniqueFd.h"
#include "xpc/PeerRequirement.h"
#include "xpc/ProcessPeerVerifier.h"

#include <plist/plist.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace launchd {

namespace {

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

Plist parseList(const std::string& text, const std::string& what) {
  plist_t node = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &node);
  Plist list(node);
  if (!node || plist_get_node_type(node) != PLIST_DICT) throw BlessError(what + " is not a property-list dictionary");
  return list;
}

std::optional<std::string> stringIn(void* dict, const char* key) {
  plist_t item = plist_dict_get_item(static_cast<plist_t>(dict), key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  return std::string(text ? text : "", text ? length : 0);
}

std::string errorText(const std::string& what, int error) {
  return what + ": " + std::generic_category().message(error);
}

// Who is blessing: the calling process as the identity registry knows it, by the group its
// set-group-ID install gave it.
xpc::CodeIdentity callerIdentity(const std::filesystem::path& registry) {
  support::UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  xpc::PeerProcess process{::getpid(), ::geteuid(), ::getegid(), self.get()};
  xpc::PeerVerdict verdict = xpc::ProcessPeerVerifier(xpc::IdentityRegistry(registry, 0)).identify(process);
  if (!verdict.identity) throw BlessError("the caller's identity is unknown: " + verdict.reason);
  return *verdict.identity;
}

// A group name the account tools take as it is and that cannot be read as an option.
bool isPlainGroupName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                 c == '-';
    if (!plain) return false;
  }
  return true;
}

// The group called `name`, if there is one. An identity group must have no members: a
// member could take it as its real group, and the group would no longer name one program.
std::optional<gid_t> existingGroup(const std::string& name) {
  std::vector<char> buffer(4096);
  group entry {};
  group* found = nullptr;
  int error = 0;
  while ((error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0) throw BlessError(errorText("looking up group " + name, error));
  if (!found) return std::nullopt;
  if (found->gr_mem && found->gr_mem[0]) throw BlessError("identity group " + name + " has members");
  return found->gr_gid;
}

// groupadd's exit status, or -1 when it could not run or ended by a signal.
int addSystemGroup(const std::string& name) {
  std::string program = "/usr/sbin/groupadd";
  std::vector<std::string> arguments = {program, "--system", "--", name};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  char* environment[] = {nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environment) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The system group of an identity, made when missing.
gid_t identityGroup(const std::string& name) {
  if (!isPlainGroupName(name)) throw BlessError("\"" + name + "\" cannot name a group");
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (std::optional<gid_t> gid = existingGroup(name)) return *gid;
    int status = addSystemGroup(name);
    // 9: made by someone else meanwhile; 10: another tool holds the account files' lock.
    if (status == 0 || status == 9) continue;
    if (status != 10) {
      throw BlessError("cannot create the identity group " + name + " (groupadd ended with " + std::to_string(status) + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw BlessError("cannot create the identity group " + name + ": the account files stay locked");
}

std::string randomSuffix() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    throw BlessError(errorText("no random name", errno));
  }
  return fmt::format("{:016x}", value);
}

// Copies `source` into the helper directory under a temporary name, root-owned and
// usable by nobody else until it is made the helper; returns that name.
std::string copyIn(const std::filesystem::path& source, int directory, const std::string& label) {
  support::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!in || ::fstat(in.get(), &info) != 0) throw BlessError(errorText(source.string(), errno));
  if (!S_ISREG(info.st_mode)) throw BlessError(source.string() + " is not a regular file");
  // A name of this install alone: another install of the same label, at the same time,
  // must neither remove our copy nor have its own taken for ours.
  std::string temporary;
  support::UniqueFd out;
  for (int attempt = 0; !out && attempt < 16; ++attempt) {
    temporary = "." + label + ".new." + randomSuffix();
    out.reset(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out && errno != EEXIST) break;
  }
  if (!out) throw BlessError(errorText(temporary, errno));
  char buffer[65536];
  while (true) {
    ssize_t count = ::read(in.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      int error = errno;
      ::unlinkat(directory, temporary.c_str(), 0);
      throw BlessError(errorText(source.string(), error));
    }
    if (count == 0) break;
    for (ssize_t done = 0; done < count;) {
      ssize_t written = ::write(out.get(), buffer + done, static_cast<std::size_t>(count - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        int error = errno;
        ::unlinkat(directory, temporary.c_str(), 0);
        throw BlessError(errorText(temporary, error));
      }
      done += written;
    }
  }
  if (::fchown(out.get(), 0, 0) != 0 || ::fsync(out.get()) != 0 || !out.close()) {
    int error = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    throw BlessError(errorText(temporary, error));
  }
  return temporary;
}

} // namespace

Blesser::Blesser(Options options) : options_(std::move(options)) {
  if (options_.helperSourceDirectory.empty()) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    options_.helperSourceDirectory = self.parent_path().parent_path() / "LaunchServices";
  }
}

void Blesser::bless(const std::string& label, const Authorization* authorization) const {
  if (!authorization || authorization->user() != 0) throw BlessError("not authorized to bless into the system domain");
  if (!JobDefinition::isServiceName(label)) throw BlessError("\"" + label + "\" is not a valid label");

  const auto& helpers = options_.helperDirectory;
  std::error_code ignored;
  if (std::filesystem::create_directories(helpers, ignored)) ::chmod(helpers.c_str(), 0755);
  support::UniqueFd directory(::open(helpers.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!directory || ::fstat(directory.get(), &info) != 0) throw BlessError(errorText(helpers.string(), errno));
  if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw BlessError(helpers.string() + " is not owned by root or is writable by others");
  }

  // One blessing at a time, from the copy to the registry and the job: another of the same
  // label at the same moment would mix its files with ours. The lock is the directory's
  // own, so it leaves nothing behind.
  while (::flock(directory.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw BlessError(errorText(helpers.string(), errno));
  }

  // Everything below is read from our own copy, which nobody else can change.
  const std::string temporary = copyIn(options_.helperSourceDirectory / label, directory.get(), label);
  struct Discard {
    int directory;
    const std::string& name;
    bool keep = false;
    ~Discard() {
      if (!keep) ::unlinkat(directory, name.c_str(), 0);
    }
  } discard{directory.get(), temporary};

  const std::filesystem::path copy = helpers / temporary;
  std::optional<std::string> infoText, launchdText;
  try {
    infoText = EmbeddedPropertyList::read(copy, EmbeddedPropertyList::kInfoSection);
    launchdText = EmbeddedPropertyList::read(copy, EmbeddedPropertyList::kLaunchdSection);
  } catch (const std::exception& error) {
    throw BlessError(label + ": " + error.what());
  }
  if (!infoText || !launchdText) throw BlessError(label + " carries no information or launchd property list");
  Plist infoList = parseList(*infoText, "the information list of " + label);
  Plist job = parseList(*launchdText, "the launchd list of " + label);
  if (stringIn(infoList.get(), "CFBundleIdentifier") != label || stringIn(job.get(), "Label") != label) {
    throw BlessError(label + " is not the helper its lists name");
  }

  const xpc::CodeIdentity caller = callerIdentity(options_.identityRegistry);
  bool authorized = false;
  plist_t clients = plist_dict_get_item(static_cast<plist_t>(infoList.get()), "SMAuthorizedClients");
  for (uint32_t i = 0; clients && plist_get_node_type(clients) == PLIST_ARRAY && i < plist_array_get_size(clients); ++i) {
    plist_t entry = plist_array_get_item(clients, i);
    if (plist_get_node_type(entry) != PLIST_STRING) continue;
    try {
      authorized = authorized || xpc::PeerRequirement::parse(plist_get_string_ptr(entry, nullptr)).isSatisfiedBy(caller);
    } catch (const std::exception&) {
      // A requirement we cannot read authorizes nobody.
    }
  }
  if (!authorized) {
    throw BlessError(caller.teamIdentifier + "/" + caller.signingIdentifier + " is not an authorized client of " + label);
  }

  const gid_t group = identityGroup(options_.identityGroupPrefix + label);
  // The group first: chown clears the set-group-ID bit.
  if (::fchownat(directory.get(), temporary.c_str(), 0, group, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(directory.get(), temporary.c_str(), 02755, 0) != 0) {
    throw BlessError(errorText(temporary, errno));
  }

  const std::filesystem::path installed = helpers / label;
  plist_dict_set_item(static_cast<plist_t>(job.get()), "Program", plist_new_string(installed.c_str()));
  plist_t arguments = plist_new_array();
  plist_array_append_item(arguments, plist_new_string(installed.c_str()));
  if (auto extra = options_.programArguments.find(label); extra != options_.programArguments.end()) {
    for (const auto& argument : extra->second) plist_array_append_item(arguments, plist_new_string(argument.c_str()));
  }
  plist_dict_set_item(static_cast<plist_t>(job.get()), "ProgramArguments", arguments);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(job.get()), &xml, &length);
  if (!xml) throw BlessError("cannot write the launchd list of " + label);
  std::string jobText(xml, length);
  plist_to_xml_free(xml);
  try {
    JobDefinition::parse(jobText);
  } catch (const JobDefinitionError& error) {
    throw BlessError("the launchd list of " + label + ": " + error.what());
  }

  if (::renameat(directory.get(), temporary.c_str(), directory.get(), label.c_str()) != 0) {
    throw BlessError(errorText(installed.string(), errno));
  }
  discard.keep = true;
  try {
    xpc::IdentityRegistry(options_.identityRegistry, 0).add(installed, caller.teamIdentifier, label, group);
    JobDirectory(options_.jobDirectory, 0).install(label, jobText);
  } catch (const std::exception& error) {
    throw BlessError(label + ": " + error.what());
  }
}

} // namespace launchd
