#include "shelfctl/ShelfctlApp.h"

#include "shelfctl/Shelfctl.h"

#include <cstdlib>
#include <iostream>

namespace shelfctl {

ShelfctlApp::ShelfctlApp(int argc, const char* const* argv) {
  int status = run(argc, argv, std::cout, std::cerr);
  std::exit(status);
}

int ShelfctlApp::run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  if (argc <= 1) {
    out << fixedHelp << std::flush;
    return 1;
  }
  Shelfctl command;
  try {
    command.parse(argc, argv);
    command.run();
    return 0;
  } catch (const CLI::Error& error) {
    // Exit-status failures print nothing; help, version and parse errors get
    // the parser's own output and status.
    int status = command.app().exit(error, out, err);
    out << std::flush;
    return status;
  } catch (const std::exception& error) {
    err << "Error: " << error.what() << '\n' << std::flush;
    return 1;
  }
}

} // namespace shelfctl
