#pragma once

#include "findersync/FinderHost.h"
#include "findersync/Menu.h"

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orvelfinder {

// Plays Finder from a script, one command a line, and prints what the extension
// asks of the host:
//   wait <seconds>        let the main queue run (timers fire)
//   observe <path>        Finder starts watching a folder
//   end-observe <path>    Finder stops watching a folder
//   badge <path>          Finder asks for an item's badge
//   select <path>...      the user selects items (quote paths with spaces)
//   menu [items|container|sidebar|toolbar]
//   choose <title>        the user picks an item of the last menu
//   pasteboard            print the pasteboard's text
//   badge-of <path>       print the badge Finder shows on an item
// Blank lines and lines starting with '#' are skipped.
class Harness {
public:
  Harness(findersync::FinderHost& host, bool manualClock, std::ostream& out);

  // Returns false at the first bad command (reported on `out`).
  bool run(std::istream& script);
  bool runLine(const std::string& line);

  static std::vector<std::string> tokenize(const std::string& line);

private:
  void wait(std::chrono::milliseconds duration);
  void printMenu();

  findersync::FinderHost& host_;
  bool manualClock_;
  std::ostream& out_;
  std::unique_ptr<findersync::Menu> menu_;
};

} // namespace orvelfinder
