/*
 * Checks how the mount program's command line becomes a mount point, a list of options, mount
 * flags and a volume name, and how the source for the mount table is chosen. Parsing does the
 * splitting and unescaping and throws on malformed input; flags, volume name and source are then
 * asked of the parsed command. Valid command lines run as a parameterized table, refused ones in
 * plain loops.
 */
#include "mountprogram/MountCommand.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using mountprogram::MountCommand;
using mountprogram::UsageError;

// One command line and what must come of it. The name becomes part of the test's name, so it may
// hold only letters, digits and underscores. An absent volumeName means that no volname= was
// given, while an empty one means it was given without a value.
struct CommandCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string mountPoint;
  std::vector<std::string> options;
  bool quiet;
  std::int64_t flags;
  std::optional<std::string> volumeName;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class MountCommandParse : public testing::TestWithParam<CommandCase> {};

TEST_P(MountCommandParse, ReadsWhatTheLibraryPasses) {
  const CommandCase& c = GetParam();
  MountCommand command = MountCommand::parse(c.arguments);
  EXPECT_EQ(command.mountPoint, c.mountPoint);
  EXPECT_EQ(command.options, c.options);
  EXPECT_EQ(command.quiet, c.quiet);
  auto options = command.mountOptions();
  EXPECT_EQ(options.flags.rawValue, c.flags);
  EXPECT_EQ(options.volumeName, c.volumeName);
  // Derived from the same expected flags, so the shortcut and the flag word cannot disagree.
  EXPECT_EQ(command.readOnly(), (c.flags & MS_RDONLY) != 0);
}

// Later options override earlier ones: "rdonly,nodev,rw" ends with MS_NODEV alone, although the
// list keeps the three words. Empty items vanish, so "-onoexec" followed by
// "sync,,noatime,volname=" gives four options. Options without a flag stay in the list, duplicates
// included, and leave the flags at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MountCommandParse,
    testing::Values(
        CommandCase{"bare", {"mount", "/Volumes/a"}, "/Volumes/a", {}, false, 0, std::nullopt},
        CommandCase{"libraryOrder",
                    {"mount", "-o", "ro,volname=My Disk,nosuid", "-q", "/mnt/x"},
                    "/mnt/x",
                    {"ro", "volname=My Disk", "nosuid"},
                    true,
                    MS_RDONLY | MS_NOSUID,
                    "My Disk"},
        CommandCase{"rdonlyThenRw", {"mount", "-o", "rdonly,nodev,rw", "m"}, "m", {"rdonly", "nodev", "rw"}, false,
                    MS_NODEV, std::nullopt},
        // The library escapes "\" and "," inside an option.
        CommandCase{"escapes",
                    {"mount", "-o", "fsname=a\\,b,volname=x\\\\y", "m"},
                    "m",
                    {"fsname=a,b", "volname=x\\y"},
                    false,
                    0,
                    "x\\y"},
        CommandCase{"attachedAndRepeatedGroups",
                    {"mount", "-onoexec", "-o", "sync,,noatime,volname=", "m"},
                    "m",
                    {"noexec", "sync", "noatime", "volname="},
                    false,
                    MS_NOEXEC | MS_SYNCHRONOUS | MS_NOATIME,
                    ""},
        CommandCase{"unknownOptionsCarriedNowhere",
                    {"mount", "-o", "allow_other,dev,dev,default_permissions", "m"},
                    "m",
                    {"allow_other", "dev", "dev", "default_permissions"},
                    false,
                    0,
                    std::nullopt}),
    [](const testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// The cases are, in order: no arguments, another command name, no mount point, two mount points,
// -o without its value, an unknown switch, a backslash with nothing after it to escape, and an
// empty mount point.
TEST(MountCommand, RefusesWhatTheLibraryNeverPasses) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"unmount", "/m"},
      {"mount"},
      {"mount", "/a", "/b"},
      {"mount", "-o"},
      {"mount", "-x", "/m"},
      {"mount", "-o", "trailing\\", "/m"},
      {"mount", ""},
  };
  for (const auto& arguments : refused) {
    EXPECT_THROW(MountCommand::parse(arguments), UsageError) << testing::PrintToString(arguments);
  }
}

// The mount table's source: the last fsname=, else the file system's program name, and
// never what would break the table's fields.
TEST(MountCommand, NamesTheSourceByFsnameElseByTheProgram) {
  struct Case {
    std::vector<std::string> arguments;
    std::string program;
    std::string source;
  };
  // The later fsname= wins across -o groups, and its escaped comma does not split it. Without one,
  // the last component of the program's path counts. A program name that is empty, holds a newline
  // or has 256 characters yields an empty source, not an error.
  const std::vector<Case> cases = {
      {{"mount", "-o", "fsname=first,ro", "-o", "fsname=my disk\\, mine", "m"}, "/usr/bin/myfs", "my disk, mine"},
      {{"mount", "-o", "ro", "m"}, "/opt/fs/bin/sshfs-like", "sshfs-like"},
      {{"mount", "m"}, "", ""},
      {{"mount", "m"}, "/bin/bad\nname", ""},
      {{"mount", "m"}, "/bin/" + std::string(256, 'p'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments) + " " + c.program);
    MountCommand command = MountCommand::parse(c.arguments);
    // Not part of the command line, so it is filled in after parsing and before source() is asked.
    command.fileSystemProgram = c.program;
    EXPECT_EQ(command.source(), c.source);
  }

  // Unlike an unusable program name, an unusable fsname= is refused outright, already while
  // parsing.
  for (const std::string& name : {std::string(), std::string("a\rb"), std::string("tab\there"),
                                  std::string("\x1b[2J"), std::string(256, 'n')}) {
    EXPECT_THROW(MountCommand::parse({"mount", "-o", "fsname=" + name, "m"}), UsageError)
        << testing::PrintToString(name);
  }
  // The upper edge: 255 characters pass, 256 were refused above.
  EXPECT_EQ(MountCommand::parse({"mount", "-o", "fsname=" + std::string(255, 'n'), "m"}).source(),
            std::string(255, 'n'));
}

} // namespace
