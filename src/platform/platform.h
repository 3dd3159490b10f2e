// Child processes and desktop notifications.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fv {

// Starts `program` as spawn_program does (PATH lookup, no shell, only the standard streams
// inherited); the child is not waited for (a detached thread reaps it so no zombie is left).
// False when it could not be started.
bool start_detached_process(const std::string& program, const std::vector<std::string>& args);

// As start_detached_process, but a quiet child's standard output and error go to /dev/null, and
// `on_failure` runs once when the program cannot be started (before this returns) or ends with
// anything but exit status 0 (on the thread that reaps it).
void start_watched_process(const std::string& program, const std::vector<std::string>& args,
                           bool quiet, std::function<void()> on_failure);

enum class ChildEnd { Succeeded, Failed, StillRunning };

// Starts `program` as start_watched_process does and waits at most `limit` for it to end:
// Succeeded when it exited with status 0, Failed when it could not be started or ended any other
// way, StillRunning when the limit passed first (the child is then left to run and reaped later).
ChildEnd run_process_within(const std::string& program, const std::vector<std::string>& args,
                            bool quiet, std::chrono::milliseconds limit);

// A desktop notification whose texts are already safe to quote in AppleScript.
struct DesktopNotification {
  std::string title;
  std::string body;
  std::string applescript;  // display notification "…" with title "…"
};

// Removes every backslash and turns every double quote into an apostrophe, so the text cannot
// end the AppleScript string it is put in.
std::string sanitize_for_notification(std::string_view text);

// Both texts sanitised, and the AppleScript display notification "{body}" with title "{title}".
DesktopNotification make_desktop_notification(std::string_view title, std::string_view body);

// macOS: osascript -e <applescript>. Elsewhere: notify-send <title> <body> when notify-send is
// on PATH, else nothing. Never waits; failures are ignored.
void show_desktop_notification(const DesktopNotification& notification);

}  // namespace fv
