#pragma once

#include "shelfctl/SidebarListType.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace shelfctl {

// One subcommand: its declaration to the parser and its run.
class Subcommand {
public:
  enum class Operation { add, remove };

  Subcommand(CLI::App& parent, const char* name, const char* abstract, const char* pathHelp,
             SidebarListType list, Operation operation);

  bool parsed() const { return command_->parsed(); }

  // Throws CLI::RuntimeError(1) when the subcommand fails.
  void run() const;

private:
  CLI::App* command_;
  SidebarListType list_;
  Operation operation_;
  std::string path_;
};

struct AddFavorites : Subcommand {
  explicit AddFavorites(CLI::App& parent);
};
struct RemoveFavorites : Subcommand {
  explicit RemoveFavorites(CLI::App& parent);
};
struct AddLocation : Subcommand {
  explicit AddLocation(CLI::App& parent);
};
struct RemoveLocation : Subcommand {
  explicit RemoveLocation(CLI::App& parent);
};

// The root command and its four subcommands.
class Shelfctl {
public:
  static constexpr const char* commandName = "shelfctl";
  static constexpr const char* abstract = "A utility for managing Finder sidebar favorites and locations";
  static constexpr const char* version = "1.0.1";

  Shelfctl();

  CLI::App& app() { return app_; }

  // Throws CLI errors for the parser to report.
  void parse(int argc, const char* const* argv);
  // Runs the chosen subcommand; throws CLI::RuntimeError(1) on failure.
  void run() const;

private:
  CLI::App app_;
  std::vector<std::unique_ptr<Subcommand>> subcommands_;
};

} // namespace shelfctl
