/*
 * Starts a program through spawn_program and reaps it, so no zombie process is left behind.
 */
#include "src/platform/child_process.h"

#include "src/platform/spawn.h"

namespace fv {

bool run_and_wait(const std::string& program, const std::vector<std::string>& arguments) {
  const auto pid = spawn_program(program, arguments);
  if (!pid) return false;
  reap_child(*pid);
  return true;
}

}  // namespace fv
