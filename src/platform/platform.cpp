/*
 * Starts child processes in three ways that differ in what the caller learns about the end, and
 * shows desktop notifications through the first of them. Each way spawns the program and then
 * gives its pid to a detached thread that waits for it with reap_child. The caller gets either
 * nothing more, a callback on failure, or an answer within a time limit through a small state
 * block shared with that thread.
 */
#include "src/platform/platform.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "src/platform/detached_thread.h"
#include "src/platform/spawn.h"

namespace fv {

namespace {

// Waits for one child on a detached thread of its own, so the caller never blocks and no
// zombie is left behind.
void start_reaper(pid_t pid, std::function<void()> on_failure = {}) {
  (void)start_detached_thread([pid, on_failure = std::move(on_failure)] {
    // An empty callback must be tested first, since calling an empty std::function throws;
    // start_detached_process passes none.
    if (!reap_child(pid) && on_failure) on_failure();
  });
}

}  // namespace

bool start_detached_process(const std::string& program, const std::vector<std::string>& args) {
  const auto pid = spawn_program(program, args);
  if (!pid) return false;
  start_reaper(*pid);
  return true;
}

void start_watched_process(const std::string& program, const std::vector<std::string>& args,
                           bool quiet, std::function<void()> on_failure) {
  const auto pid = spawn_program(program, args, quiet);
  if (!pid) {
    if (on_failure) on_failure();
    return;
  }
  start_reaper(*pid, std::move(on_failure));
}

ChildEnd run_process_within(const std::string& program, const std::vector<std::string>& args,
                            bool quiet, std::chrono::milliseconds limit) {
  const auto pid = spawn_program(program, args, quiet);
  if (!pid) return ChildEnd::Failed;
  // Shared with the reaper, which may outlive this call.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<bool> succeeded;
  };
  auto outcome = std::make_shared<Outcome>();
  const bool reaping = start_detached_thread([pid = *pid, outcome] {
    // The wait for the child happens before the lock is taken. Holding the mutex during it would
    // keep run_process_within from returning at its limit, as wait_for must get the mutex back
    // first.
    const bool succeeded = reap_child(pid);
    const std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->succeeded = succeeded;
    outcome->ended.notify_all();
  });
  if (!reaping) return ChildEnd::StillRunning;
  std::unique_lock<std::mutex> lock(outcome->mutex);
  // The predicate covers a child that ended before the wait began, whose notification nobody
  // heard, and it ignores spurious wake-ups.
  if (!outcome->ended.wait_for(lock, limit, [&] { return outcome->succeeded.has_value(); })) {
    return ChildEnd::StillRunning;
  }
  return *outcome->succeeded ? ChildEnd::Succeeded : ChildEnd::Failed;
}

std::string sanitize_for_notification(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The text say "a\b" becomes say 'ab': the quotes turn into apostrophes and the backslash is
    // dropped.
    if (c == '\\') continue;
    out += c == '"' ? '\'' : c;
  }
  return out;
}

DesktopNotification make_desktop_notification(std::string_view title, std::string_view body) {
  DesktopNotification notification;
  // Both texts are cleaned before the script is joined, because afterwards the script's own quotes
  // could not be told from theirs.
  notification.title = sanitize_for_notification(title);
  notification.body = sanitize_for_notification(body);
  notification.applescript = "display notification \"" + notification.body + "\" with title \"" +
                             notification.title + "\"";
  return notification;
}

void show_desktop_notification(const DesktopNotification& notification) {
#if defined(__APPLE__)
  start_detached_process("osascript", {"-e", notification.applescript});
#else
  start_detached_process("notify-send", {notification.title, notification.body});
#endif
}

}  // namespace fv
