// Runs another program for a side-by-side measurement: its standard input from a text, its
// standard output collected, its wall time measured.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fv::bench {

struct CommandRun {
  int exit_code = -1;
  std::string output;
  double seconds = 0;
};

// True when `program` is found on PATH.
bool have_program(const std::string& program);

// None when the program cannot be started.
std::optional<CommandRun> run_command(const std::vector<std::string>& args,
                                      const std::string& input = {});

double median(std::vector<double> values);

}  // namespace fv::bench
