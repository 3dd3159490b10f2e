// Running a helper program by name and waiting for it.
#pragma once

#include <string>
#include <vector>

namespace fv {

// Starts `program` (looked up in PATH, no shell) with `arguments`, inheriting standard input,
// output and error, and waits for it to end. True when it could be started; its exit status is
// not reported.
bool run_and_wait(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace fv
