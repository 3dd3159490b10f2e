// The per-user login item that makes the system start the program at login.
//
// On macOS launchd reads the LaunchAgent property lists in $HOME/Library/LaunchAgents. Linux
// desktops read XDG autostart entries instead, so there the login item is one of those.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/result.h"

namespace fv {

// <home folder>/Library/LaunchAgents/<label>.plist; none without a home folder.
std::optional<std::filesystem::path> launch_agent_file(std::string_view label);

// $XDG_CONFIG_HOME/autostart/<label>.desktop, with $HOME/.config when XDG_CONFIG_HOME is unset,
// empty or not absolute; none when neither gives a folder (HOME counts only when absolute).
std::optional<std::filesystem::path> xdg_autostart_file(std::string_view label);

enum class LoginItemKind { LaunchAgent, XdgAutostart };

// The kind of login item this system reads at login.
LoginItemKind login_item_kind();

// The login item's file for this system's kind.
std::optional<std::filesystem::path> login_item_file(std::string_view label);

// True when the path is a regular file, symbolic links followed.
bool launch_agent_present(const std::filesystem::path& file);

// The path the system reports for the running executable, or the system's error text.
Result<std::string, std::string> running_executable_path();

enum class LaunchAgentStep { CreateFolder, WriteFile };
struct LaunchAgentWriteError {
  LaunchAgentStep step = LaunchAgentStep::WriteFile;
  std::string system_text;
};

// Creates the folder and its parents when missing, then creates or truncates the file with the
// default mode and writes the text.
Result<void, LaunchAgentWriteError> write_launch_agent(const std::filesystem::path& file,
                                                       std::string_view text);

// Removes the file; one that is already missing counts as removed.
Result<void, std::string> remove_launch_agent(const std::filesystem::path& file);

}  // namespace fv
