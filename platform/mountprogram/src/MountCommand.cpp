/*
 * Reads the mount program's arguments and translates the collected options for their different
 * receivers. parse() checks the syntax and keeps the options as plain strings in the order given.
 * The other methods derive their results from that list on each call and change nothing.
 * mountOptions() serves the volume, while readOnly(), kernelMountOptions() and source() serve the
 * request to the FSKit daemon. An option that none of them knows is dropped without an error.
 */
#include "mountprogram/MountCommand.h"

#include "fskit/kernel/MountTable.h"

#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace mountprogram {

namespace {

using MountOptions = ZVXPC::XPCProtocol::MountVolume::MountOptions;

// `sets` tells whether the name turns the flag on or off, so "ro" and "rw" share one flag with
// opposite values.
struct FlagOption {
  std::string_view name;
  std::int64_t flag;
  bool sets;
};

// The host's mount flags are the kernel's: the module carries them unread, and the kernel
// host is what would act on them.
constexpr std::array kFlagOptions{
    FlagOption{"ro", MS_RDONLY, true},        FlagOption{"rdonly", MS_RDONLY, true},
    FlagOption{"rw", MS_RDONLY, false},       FlagOption{"noro", MS_RDONLY, false},
    FlagOption{"nordonly", MS_RDONLY, false}, FlagOption{"nosuid", MS_NOSUID, true},
    FlagOption{"suid", MS_NOSUID, false},     FlagOption{"nodev", MS_NODEV, true},
    FlagOption{"dev", MS_NODEV, false},       FlagOption{"noexec", MS_NOEXEC, true},
    FlagOption{"exec", MS_NOEXEC, false},     FlagOption{"sync", MS_SYNCHRONOUS, true},
    FlagOption{"async", MS_SYNCHRONOUS, false}, FlagOption{"noatime", MS_NOATIME, true},
    FlagOption{"atime", MS_NOATIME, false},
};

constexpr std::string_view kVolumeNamePrefix = "volname=";
constexpr std::string_view kSourcePrefix = "fsname=";

// The library escapes "\" and "," inside an option with a backslash.
void splitGroup(std::string_view group, std::vector<std::string>& into) {
  // Collects one option with its escapes removed. The group `fsname=a\,b,ro` gives "fsname=a,b"
  // and "ro".
  std::string option;
  for (std::size_t at = 0; at < group.size(); ++at) {
    char c = group[at];
    if (c == '\\') {
      if (++at == group.size()) throw UsageError("option group ends in an escape: " + std::string(group));
      option += group[at];
    } else if (c == ',') {
      // Empty pieces are skipped, so ",,ro," gives just "ro".
      if (!option.empty()) into.push_back(std::move(option));
      option.clear();
    } else {
      option += c;
    }
  }
  if (!option.empty()) into.push_back(std::move(option));
}

} // namespace

// Throws UsageError for anything it cannot accept. It leaves fileSystemProgram untouched, so the
// caller has to set that for source() to have a fallback.
MountCommand MountCommand::parse(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw UsageError(std::string("usage: ") + kUsage);
  if (arguments.front() != "mount") {
    throw UsageError("unknown command \"" + arguments.front() + "\" (usage: " + kUsage + ")");
  }
  MountCommand command;
  std::vector<std::string> operands;
  for (std::size_t at = 1; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (argument == "-q") {
      command.quiet = true;
    } else if (argument == "-o") {
      // Steps over the option group, so that the loop does not take it for an operand.
      if (++at == arguments.size()) throw UsageError("-o needs options");
      splitGroup(arguments[at], command.options);
    } else if (argument.starts_with("-o")) {
      // The joined form: "-oro,nosuid" passes "ro,nosuid". The bare "-o" has to be tested before
      // it.
      splitGroup(std::string_view(argument).substr(2), command.options);
    } else if (argument.starts_with("-")) {
      // There is no "--" to end the options, so a mount point that begins with a dash must be
      // written as "./-name".
      throw UsageError("unknown argument " + argument);
    } else {
      operands.push_back(argument);
    }
  }
  if (operands.size() != 1 || operands.front().empty()) throw UsageError("exactly one mount point is needed");
  for (const auto& option : command.options) {
    // Not echoed: what it holds may be what a terminal must not be sent.
    if (option.starts_with(kSourcePrefix) &&
        !fskit::kernel::MountTable::fitsSource(std::string_view(option).substr(kSourcePrefix.size())))
      throw UsageError("fsname= must be 1 to 255 bytes without control characters");
  }
  command.mountPoint = operands.front();
  return command;
}

// Options apply in order, so the last one wins: "ro,rw" leaves MS_RDONLY clear and "rw,ro" leaves
// it set. A repeated volname= likewise replaces the earlier name.
MountOptions MountCommand::mountOptions() const {
  MountOptions result;
  for (const auto& option : options) {
    if (option.starts_with(kVolumeNamePrefix)) {
      result.volumeName = option.substr(kVolumeNamePrefix.size());
      continue;
    }
    for (const auto& known : kFlagOptions) {
      if (known.name != option) continue;
      result.flags = known.sets ? result.flags | MountOptions::Flags{known.flag}
                                : result.flags.subtracting(MountOptions::Flags{known.flag});
    }
  }
  return result;
}

// Searches backwards so that the last fsname= wins; parse() has already checked its value. Without
// one, the file system program's file name is used if it fits, and otherwise the result is empty.
std::string MountCommand::source() const {
  for (auto option = options.rbegin(); option != options.rend(); ++option) {
    if (option->starts_with(kSourcePrefix)) return option->substr(kSourcePrefix.size());
  }
  std::string program = fileSystemProgram.filename().string();
  return fskit::kernel::MountTable::fitsSource(program) ? program : std::string();
}

// Goes through mountOptions(), so the request to the daemon and the flags sent to the volume agree
// on read-only.
bool MountCommand::readOnly() const { return mountOptions().flags.contains(MountOptions::Flags{MS_RDONLY}); }

// Keeps exact matches only, with their order and duplicates. volname= and fsname= are left out
// because mountOptions() and source() carry them.
std::vector<std::string> MountCommand::kernelMountOptions() const {
  constexpr std::array<std::string_view, 18> kernelOptions{
      "nosuid", "suid",    "nodev",       "dev",     "noexec", "exec",  "noatime", "atime", "relatime",
      "strictatime", "sync", "async", "dirsync", "ro", "rw", "rdonly", "noro", "allow_other"};
  std::vector<std::string> result;
  for (const auto& option : options) {
    if (std::find(kernelOptions.begin(), kernelOptions.end(), option) != kernelOptions.end()) result.push_back(option);
  }
  return result;
}

} // namespace mountprogram
