// Sub-commands: a first argument that names one runs that task in the foreground and exits.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fv {

struct SubCommand {
  std::string_view name;
  // Gets every argument, the program path included; returns the exit status.
  int (*run)(const std::vector<std::string>& arguments);
};

// In the order they are matched against the first argument.
std::span<const SubCommand> subcommands();

const SubCommand* find_subcommand(const std::vector<std::string>& arguments);

}  // namespace fv
