// Start at login: the LaunchAgent property list and POST /autostart.
#pragma once

#include <string>
#include <string_view>

#include "core/src/result.h"

namespace fv {

// The property list that starts `executable` with "--background" at login.
std::string build_launch_agent_plist(std::string_view label, std::string_view executable,
                                     bool testnet);

// The path goes into the property list unescaped, so it must hold nothing XML would read.
bool executable_path_usable(std::string_view path);

// True while the LaunchAgent file exists as a regular file.
bool autostart_enabled();

// Writes (on) or removes (off) the LaunchAgent file; the operator's message on failure.
Result<void, std::string> change_autostart(bool on, bool testnet);

}  // namespace fv
