// Starting a helper program: the one way this program starts any child process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace fv {

// Starts `program`, looked up on PATH, with `args` and no shell. The child gets standard input,
// output and error and no other descriptor of ours, even one not marked close-on-exec, so it can
// never hold the console's sockets; signals we ignore (broken pipe) are back at their defaults.
// None when it could not be started. A quiet child gets /dev/null as standard output and error.
std::optional<pid_t> spawn_program(const std::string& program, const std::vector<std::string>& args,
                                   bool quiet = false);

// Waits for the child to end and collects it, retrying while interrupted. True when it exited
// with status 0.
bool reap_child(pid_t pid);

}  // namespace fv
