#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace launchd {

// A job's launchd property list is unusable.
class JobDefinitionError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// What zvlaunchd needs of one job: its label, the program with its arguments and the Mach
// services it is started for. Read from a launchd property list (XML or binary) with the
// keys Label, Program and/or ProgramArguments, and MachServices (a dictionary of names set
// to true).
struct JobDefinition {
  std::string label;
  std::filesystem::path program;          // absolute
  std::vector<std::string> arguments;     // argv, argv[0] included
  std::vector<std::string> machServices;  // sorted, unique

  // Throws JobDefinitionError for a list that is not a dictionary, lacks a key, holds a
  // key of the wrong type, names a relative program or a Mach service that cannot be a file
  // name.
  static JobDefinition parse(std::string_view propertyList);

  // Whether `name` can name a Mach service (one file name in the service directory).
  static bool isServiceName(std::string_view name);

  bool operator==(const JobDefinition&) const = default;
};

} // namespace launchd
