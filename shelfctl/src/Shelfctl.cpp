/*
 * Declares the command line and carries out the chosen subcommand. The constructor registers four
 * subcommands that differ only in their texts, target list and operation; parse must run before
 * run, which looks for the one the parser marked. Failures leave as CLI exceptions: parse errors
 * with a message, a failed operation as exit status 1.
 */
#include "shelfctl/Shelfctl.h"

#include "shelfctl/HelpFormatter.h"
#include "shelfctl/ShelfctlManager.h"
#include "shelfctl/TildeExpansion.h"

#include <sys/stat.h>

#include <algorithm>

namespace shelfctl {
namespace {

// stat follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// examined.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace

Subcommand::Subcommand(CLI::App& parent, const char* name, const char* abstract, const char* pathHelp,
                       SidebarListType list, Operation operation)
    : command_(parent.add_subcommand(name, abstract)), list_(list), operation_(operation) {
  // The parser keeps a reference to path_ and writes to it while parsing, so a Subcommand must
  // stay at its address; Shelfctl holds each through a unique_ptr for that reason.
  command_->add_option("path", path_, pathHelp)->required();
}

void Subcommand::run() const {
  // An empty path names no file; as a URL it would mean the current directory.
  if (path_.empty())
    throw CLI::RuntimeError(1);
  // The shell leaves a quoted "~/Music" as it is, so the tilde is expanded here.
  std::string expanded = expandingTildeInPath(path_);
  auto url = sharedfilelist::FileURL::fromPath(expanded);
  bool done = false;
  if (operation_ == Operation::add) {
    // Only adding needs the file to exist. Removal goes by name, so an item whose target has been
    // deleted can still be taken out.
    if (!fileExists(expanded))
      throw CLI::RuntimeError(1);
    // On an empty list this call ends the process itself and does not return.
    done = FavoritesHelper::addItem(url, list_);
  } else {
    done = FavoritesHelper::removeItem(url, list_);
  }
  if (!done)
    throw CLI::RuntimeError(1);
}

AddFavorites::AddFavorites(CLI::App& parent)
    : Subcommand(parent, "add-favorites", "Add a folder or file to Finder sidebar favorites",
                 "Path to the folder or file to add", SidebarListType::favorites, Operation::add) {}

RemoveFavorites::RemoveFavorites(CLI::App& parent)
    : Subcommand(parent, "remove-favorites", "Remove a folder or file from Finder sidebar favorites",
                 "Path to the folder or file to remove", SidebarListType::favorites, Operation::remove) {}

AddLocation::AddLocation(CLI::App& parent)
    : Subcommand(parent, "add-locations", "Add a folder or volume to Finder sidebar locations",
                 "Path to the folder or volume to add to locations", SidebarListType::locations, Operation::add) {}

RemoveLocation::RemoveLocation(CLI::App& parent)
    : Subcommand(parent, "remove-locations", "Remove a folder or volume from Finder sidebar locations",
                 "Path to the folder or volume to remove from locations", SidebarListType::locations,
                 Operation::remove) {}

Shelfctl::Shelfctl() : app_(abstract, commandName) {
  // CLI11 subcommands take over the parent's formatter when they are created, so this too comes
  // before them.
  app_.formatter(std::make_shared<HelpFormatter>());
  // Set before the subcommands are added, which copy the help flag.
  app_.set_help_flag("-h,--help", "Show help information.");
  app_.set_version_flag("--version", version, "Show the version.");
  // Exactly one subcommand is accepted per run.
  app_.require_subcommand(1);
  subcommands_.push_back(std::make_unique<AddFavorites>(app_));
  subcommands_.push_back(std::make_unique<RemoveFavorites>(app_));
  subcommands_.push_back(std::make_unique<AddLocation>(app_));
  subcommands_.push_back(std::make_unique<RemoveLocation>(app_));
}

void Shelfctl::parse(int argc, const char* const* argv) {
  try {
    app_.parse(argc, argv);
  } catch (const CLI::RequiredError&) {
    // The parser takes a word that names no subcommand for a missing subcommand; name
    // the word instead.
    const auto words = app_.remaining();
    const bool chosen = std::any_of(subcommands_.begin(), subcommands_.end(), [](const auto& s) { return s->parsed(); });
    // "shelfctl frob" arrives here with frob left over and nothing chosen, and is reported as an
    // unknown subcommand. "shelfctl add-favorites" without a path has a chosen subcommand, so the
    // original error goes on.
    if (chosen || words.empty()) throw;
    throw CLI::ExtrasError("Unknown subcommand: " + words.front(), CLI::ExitCodes::ExtrasError);
  }
}

void Shelfctl::run() const {
  for (const auto& subcommand : subcommands_) {
    if (subcommand->parsed()) {
      subcommand->run();
      return;
    }
  }
}

} // namespace shelfctl
