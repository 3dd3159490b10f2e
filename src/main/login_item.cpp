/*
 * Produces the text of the login item and puts its file in place or takes it away.
 * change_autostart finds the file's location, then either removes the file or takes the running
 * program's path, checks it, has build_login_item write the text for this platform, and stores it.
 * No separate setting is kept: autostart_enabled looks at the file itself, so a file deleted by
 * hand counts as off.
 */
#include "src/main/login_item.h"

#include <nlohmann/json.hpp>

#include "src/base/utf8.h"
#include "src/platform/launch_agent.h"

#ifndef FV_LAUNCH_AGENT_LABEL
#error "FV_LAUNCH_AGENT_LABEL must be set by the build"
#endif

namespace fv {

// The label is inserted unescaped just like the path, so a caller must pass one without XML
// markup.
std::string build_launch_agent_plist(std::string_view label, std::string_view executable,
                                     bool testnet) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\"><dict><key>Label</key><string>";
  text += label;
  text += "</string><key>ProgramArguments</key><array><string>";
  text += executable;
  text += "</string><string>--background</string></array>";
  // Passes the network on through the variable that run_console reads. Without it, a console set
  // up on testnet would start at login without that setting.
  if (testnet) {
    text +=
        "<key>EnvironmentVariables</key><dict><key>FERROVANTIS_NETWORK</key>"
        "<string>testnet</string></dict>";
  }
  text += "<key>RunAtLoad</key><true/></dict></plist>\n";
  return text;
}

namespace {

// One argument of a desktop entry's Exec key: quoted, with the quoting rule's escapes, then the
// string value's own backslash escape and the doubled '%' that keeps it from being a field code.
std::string quote_exec_argument(std::string_view argument) {
  // First pass, for the quoting rule: /opt/a$b becomes "/opt/a\$b", quotes included.
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '`' || c == '$' || c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Second pass, over the result of the first, so the backslashes added there are doubled too:
  // "/opt/a\$b" ends as "/opt/a\\$b", and a '%' as "%%". Swapping the passes would give a
  // different text.
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

}  // namespace

std::string build_autostart_desktop_entry(std::string_view executable, bool testnet) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Ferrovantis\n";
  text += "Comment=Guards your XPR Network accounts\n";
  text += "Exec=";
  // An Exec line has no place for variables, so the env command sets it. This prefix stays outside
  // the quotes, which must enclose the path alone.
  if (testnet) text += "env FERROVANTIS_NETWORK=testnet ";
  text += quote_exec_argument(executable);
  text += " --background\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

std::string build_login_item(std::string_view label, std::string_view executable, bool testnet) {
  switch (login_item_kind()) {
    case LoginItemKind::LaunchAgent:
      return build_launch_agent_plist(label, executable, testnet);
    case LoginItemKind::XdgAutostart:
      return build_autostart_desktop_entry(executable, testnet);
  }
  // Both kinds return above; this serves only a value outside them.
  return {};
}

// Refuses empty and relative paths, and one such as "/opt/A&B/app". Control characters are refused
// because a line break would begin a new line in a desktop entry. change_autostart applies the
// rule whatever the platform.
bool executable_path_usable(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (has_control_character(path)) return false;
  return path.find_first_of("\"&<>") == std::string_view::npos;
}

bool autostart_enabled() {
  const auto file = login_item_file(FV_LAUNCH_AGENT_LABEL);
  return file && launch_agent_present(*file);
}

Result<void, std::string> change_autostart(bool on, bool testnet) {
  const auto file = login_item_file(FV_LAUNCH_AGENT_LABEL);
  if (!file) return fail(std::string("no home folder"));
  // Handled before the program's path is looked up, so autostart can be turned off even when that
  // path is unusable.
  if (!on) {
    auto removed = remove_launch_agent(*file);
    if (!removed) return fail("couldn't turn off autostart: " + removed.error());
    return {};
  }
  auto executable = running_executable_path();
  if (!executable) return fail(executable.error());
  const std::string path = utf8_lossy(*executable);
  if (!executable_path_usable(path)) {
    return fail(std::string("Ferrovantis's install path can't be used for autostart"));
  }
  auto written = write_launch_agent(*file, build_login_item(FV_LAUNCH_AGENT_LABEL, path, testnet));
  if (!written) {
    const auto& error = written.error();
    if (error.step == LaunchAgentStep::CreateFolder) return fail(error.system_text);
    return fail("couldn't turn on autostart: " + error.system_text);
  }
  return {};
}

std::string autostart_reply(bool on, const std::vector<std::string>& not_carried) {
  nlohmann::json reply = {{"ok", true}, {"on", on}};
  if (on && !not_carried.empty()) reply["not_carried"] = not_carried;
  return reply.dump();
}

}  // namespace fv
