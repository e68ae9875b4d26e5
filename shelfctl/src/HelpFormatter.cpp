/*
 * Builds the help text from what the parser knows about a command: its description, a usage line,
 * then a section each for positionals, flags and subcommands. A section with no entries is left
 * out, heading included.
 */
#include "shelfctl/HelpFormatter.h"

#include <sstream>

namespace shelfctl {
namespace {

constexpr std::size_t kDescriptionColumn = 26;

void row(std::ostringstream& out, const std::string& name, const std::string& description) {
  std::string line = "  " + name;
  // "  add-favorites" is 15 characters, so 11 spaces follow and the description starts in column
  // 27. A name too long to leave two spaces before that column gets exactly two, and its
  // description starts further right.
  line.append(line.size() + 2 <= kDescriptionColumn ? kDescriptionColumn - line.size() : 2, ' ');
  out << line << description << '\n';
}

// Adds the dashes that CLI11 strips from stored names: h and help become "-h, --help".
std::string flagNames(const CLI::Option* option) {
  std::string names;
  for (const auto& s : option->get_snames())
    names += (names.empty() ? "-" : ", -") + s;
  for (const auto& l : option->get_lnames())
    names += (names.empty() ? "--" : ", --") + l;
  return names;
}

} // namespace

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const {
  std::ostringstream out;
  out << "OVERVIEW: " << app->get_description() << "\n\n";

  auto positionals = app->get_options([](const CLI::Option* o) { return o->get_positional(); });
  auto flags = app->get_options([](const CLI::Option* o) { return o->nonpositional(); });
  // The filter accepts everything because get_subcommands without one returns only the subcommands
  // already parsed.
  auto subcommands = app->get_subcommands([](const CLI::App*) { return true; });

  out << "USAGE: " << name;
  for (const auto* p : positionals)
    out << " <" << p->get_name() << ">";
  if (!subcommands.empty())
    out << " <subcommand>";
  out << "\n";

  if (!positionals.empty()) {
    out << "\nARGUMENTS:\n";
    for (const auto* p : positionals)
      row(out, "<" + p->get_name() + ">", p->get_description());
  }
  if (!flags.empty()) {
    out << "\nOPTIONS:\n";
    for (const auto* f : flags)
      row(out, flagNames(f), f->get_description());
  }
  if (!subcommands.empty()) {
    out << "\nSUBCOMMANDS:\n";
    for (const auto* s : subcommands)
      row(out, s->get_name(), s->get_description());
  }
  return out.str();
}

} // namespace shelfctl
