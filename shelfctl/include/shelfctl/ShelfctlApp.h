#pragma once

#include <ostream>
#include <string_view>

namespace shelfctl {

// The application entry: runs the command line and always ends the process.
class ShelfctlApp {
public:
  // The help printed when the tool is run without any argument.
  static constexpr std::string_view fixedHelp =
      "OVERVIEW: A utility for managing Finder sidebar favorites\n"
      "\n"
      "\n"
      "OPTIONS:\n"
      "  -h, --help              Show help information.\n"
      "  --version               Show the version.\n"
      "\n"
      "SUBCOMMANDS:\n"
      "  add-favorites           Add a folder or file to Finder sidebar favorites\n"
      "  remove-favorites        Remove a folder or file from Finder sidebar favorites\n"
      "  add-locations           Add a folder or volume to Finder sidebar locations\n"
      "  remove-locations        Remove a folder or volume from Finder sidebar locations\n";

  // Never returns: ends the process with the run's status.
  ShelfctlApp(int argc, const char* const* argv);

  // The whole run; returns the exit status.
  static int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
};

} // namespace shelfctl
