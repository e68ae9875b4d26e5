// Loads the Finder extension into the headless host and drives it from a script
// (a file, or standard input), printing what it asks of the host.
#include "Harness.h"

#include "findersync/FinderHost.h"
#include "log/LogSink.h"
#include "orvelfinder/FinderSync.h"
#include "support/ProgramVersion.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

namespace {

// Log lines join the host's lines on standard output, in order.
class PrintingSink final : public oslog::LogSink {
public:
  // The lock keeps the pieces of one record together when several threads log at once.
  void write(const oslog::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    std::cout << "log: " << record.message << "\n" << std::flush;
  }

private:
  std::mutex mutex_;
};

// Follows the Linux link to the running binary, so the default resource folder does not depend on
// where the program is started. The working directory stands in when the link cannot be read.
std::filesystem::path executableDirectory() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : path.parent_path();
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the Finder extension in a headless Finder host from a script", "orvelfinder-harness"};
  app.set_version_flag("-V,--version", std::string("orvelfinder-harness ") + support::kProgramVersion);
  // These initial values double as the defaults: they stay when an option is absent, and
  // capture_default_str() copies them into the help text, so they must be set before the options
  // are added.
  std::string discovery{orvelfinder::ORVEL_DAEMON_DISCOVERY};
  std::string opener = findersync::URLOpener::kDefaultOpener;
  std::string resources = (executableDirectory() / "Resources").string();
  std::string scriptPath;
  bool manualClock = false;
  app.add_option("--discovery", discovery, "Discovery address of the daemons")->capture_default_str();
  app.add_option("--opener", opener, "Program that opens URLs")->capture_default_str();
  app.add_option("--resources", resources, "Folder of the extension's resources")->capture_default_str();
  app.add_flag("--manual-clock", manualClock, "Let 'wait' move a manual clock instead of sleeping");
  app.add_option("script", scriptPath, "Script file (standard input when absent)");
  app.footer(
      "Script commands, one a line ('#' starts a comment):\n"
      "  wait <seconds>         let the main queue run, so the polling loops fire\n"
      "  observe <path>         Finder starts watching a folder\n"
      "  end-observe <path>     Finder stops watching a folder\n"
      "  badge <path>           Finder asks for an item's badge\n"
      "  badge-of <path>        print the badge Finder shows on an item\n"
      "  select <path>...       select items (quote paths with spaces)\n"
      "  menu [items|container|sidebar|toolbar]\n"
      "  choose <title>         pick an item of the last menu\n"
      "  pasteboard             print the pasteboard's text");
  // This macro returns from main on a bad argument, and also after printing the help or the
  // version.
  CLI11_PARSE(app, argc, argv);

  // The whole script is read and checked before the extension is set up.
  std::vector<orvelfinder::Harness::Command> commands;
  try {
    if (scriptPath.empty()) {
      commands = orvelfinder::Harness::parse(std::cin);
    } else {
      std::error_code error;
      // Opening a directory for reading can succeed on Linux and fail only at the first read, so
      // it is caught here with a clear message. A missing path gives false and is reported by the
      // failed open below.
      if (std::filesystem::is_directory(scriptPath, error)) {
        std::cerr << "error: cannot read " << scriptPath << ": it is a directory\n";
        return 1;
      }
      std::ifstream script(scriptPath);
      if (!script) {
        std::cerr << "error: cannot read " << scriptPath << ": " << std::strerror(errno) << "\n";
        return 1;
      }
      commands = orvelfinder::Harness::parse(script);
    }
  } catch (const orvelfinder::Harness::ScriptError& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }

  // Installed before the host and the extension exist, so that messages logged during their set-up
  // are printed too.
  oslog::setLogSink(std::make_shared<PrintingSink>());

  findersync::FinderHostOptions options;
  // The same flag goes to the harness below; the two must match, since a manual harness advances
  // the queue's time rather than running it.
  if (manualClock) options.clock = std::make_shared<findersync::ManualClock>();
  options.bundlePath = executableDirectory();
  options.resourcePath = resources;
  options.openerPath = opener;
  findersync::FinderHost host(std::move(options));
  // Set before load(), so what the extension asks of the host while it is being created is printed
  // as well.
  host.setObserver([](const std::string& line) { std::cout << "host: " << line << "\n" << std::flush; });

  orvelfinder::FinderSyncOptions extensionOptions;
  extensionOptions.discoveryAddress = discovery;
  // create() gives an empty pointer when set-up fails, which ends the program below before any
  // command is played.
  const bool loaded = host.load([&](findersync::ExtensionContext& context) {
    return orvelfinder::FinderSync::create(context, extensionOptions);
  });
  if (!loaded) {
    std::cerr << "error: the extension gave no object\n";
    return 1;
  }

  // Declared after the host it refers to, so it is destroyed first.
  orvelfinder::Harness harness(host, manualClock, std::cout, std::cerr);
  const bool ok = harness.run(commands);
  // Takes the printing sink out once the script is over, while the host and the extension still
  // exist; they are torn down only when main returns.
  oslog::setLogSink(nullptr);
  // The exit status is 0 only if every command was played; an empty script counts as success.
  return ok ? 0 : 1;
}
