// What the command line's own definitions (CLI11) give besides parsing: the
// nearest name to a mistyped one, a bash completion script and a manual page
// per subcommand, so that neither can drift from the options the tool takes.
//
//   pcie-inventory completion > /usr/share/bash-completion/completions/pcie-inventory
//   pcie-inventory man publish > pcie-inventory-publish.1
//
// Subcommands and options in the group "" (hidden) are left out of both.
//
// Threads: reads the App only.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace PcieInventory {

// The name in names closest to word by edit distance; empty when none is
// within half of word's length (a guess further off helps no one).
std::string nearestName(std::string const& word, std::vector<std::string> const& names);

// The names of app's visible subcommands, in the order they were added.
std::vector<std::string> subcommandNames(CLI::App const& app);

// A bash completion script: subcommands, then each one's options; option
// values and operands complete as file names.
void writeBashCompletion(CLI::App const& app, std::ostream& out);

// A manual page in roff (man(7)): for sub, or for the tool as a whole when
// sub is null (its subcommands listed).
void writeManPage(CLI::App const& app, CLI::App const* sub, std::string const& version,
                  std::ostream& out);

}  // namespace PcieInventory
