// Start at login: the login item (a LaunchAgent property list on macOS, an XDG autostart entry
// on Linux) and POST /autostart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"

namespace fv {

// The property list that starts `executable` with "--background" at login.
std::string build_launch_agent_plist(std::string_view label, std::string_view executable,
                                     bool testnet);

// The XDG autostart entry that starts `executable` with "--background" at login, on testnet with
// FERROVANTIS_NETWORK=testnet in its environment as the property list has it.
std::string build_autostart_desktop_entry(std::string_view executable, bool testnet);

// The login item's text for the kind this system reads.
std::string build_login_item(std::string_view label, std::string_view executable, bool testnet);

// The path goes into the property list unescaped, so it must hold nothing XML would read.
bool executable_path_usable(std::string_view path);

// True while the login item's file exists as a regular file.
bool autostart_enabled();

// Writes (on) or removes (off) the login item's file; the operator's message on failure.
Result<void, std::string> change_autostart(bool on, bool testnet);

// The POST /autostart reply after a change: {"ok":true,"on":…}, and while it is on the settings
// a start at login goes without, as "not_carried" (left out when there are none).
std::string autostart_reply(bool on, const std::vector<std::string>& not_carried);

}  // namespace fv
