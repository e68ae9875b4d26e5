#pragma once

#include "findersync/FinderHost.h"
#include "findersync/Menu.h"

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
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
  // One command of a script, its words unquoted.
  struct Command {
    std::size_t lineNumber;
    std::string line;
    std::vector<std::string> words;
  };

  // A script that cannot be played: what is wrong and where.
  class ScriptError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
  };

  // The longest wait a script may ask for.
  static constexpr double kMaximumWaitSeconds = 365.0 * 24 * 3600;

  Harness(findersync::FinderHost& host, bool manualClock, std::ostream& out, std::ostream& err);

  // Every command of `script`, checked before any is played. Throws ScriptError.
  static std::vector<Command> parse(std::istream& script);
  // Returns false at the first command that fails (reported on `err`).
  bool run(const std::vector<Command>& commands);

private:
  static std::vector<std::string> tokenize(const std::string& line);
  // Why `words` is no command, if it is none.
  static std::optional<std::string> check(const std::vector<std::string>& words);
  bool play(const Command& command);
  void wait(std::chrono::milliseconds duration);
  void printMenu();

  findersync::FinderHost& host_;
  bool manualClock_;
  std::ostream& out_;
  std::ostream& err_;
  std::unique_ptr<findersync::Menu> menu_;
};

} // namespace orvelfinder
