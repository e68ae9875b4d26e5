#pragma once

#include <CLI/CLI.hpp>

namespace shelfctl {

// Lays out the parser's help like the tool's fixed help: OVERVIEW, USAGE,
// ARGUMENTS, OPTIONS and SUBCOMMANDS sections, descriptions from column 27.
class HelpFormatter : public CLI::Formatter {
public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
};

} // namespace shelfctl
