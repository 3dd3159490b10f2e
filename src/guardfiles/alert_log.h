// The alert log: its timed lines appended and flushed, kept while it cannot be written, and its
// tail read back at start-up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "src/guard/guard_state.h"

namespace fv {

inline constexpr std::string_view kAlertLogFile = "alerts.log";

// The messages whose lines a start reads back from the alert log's tail.
inline constexpr std::string_view kSealNotSaved = "SEAL NOT SAVED @";
inline constexpr std::string_view kSavedAgain = "SAVED AGAIN ";
inline constexpr std::string_view kRemoved = "REMOVED @";
inline constexpr std::string_view kBaselinesDamaged = "DAMAGED baselines.json";

// How much of the end of alerts.log a start reads for seals that were never saved. Were an
// outage's line pushed out of it, the account would be sealed as a new one.
inline constexpr std::size_t kAlertLogTailBytes = 4 * 1024 * 1024;

// At most this much of the lines that wait for the alert log stays in memory; past it the oldest
// are dropped, and that is written in their place once the log takes lines again. A takeover
// that changes at every pass writes a line each time, and an outage may last.
inline constexpr std::size_t kAlertLogWaitingBytes = 4 * 1024 * 1024;

// Appends "{unix seconds} {message}\n" to alerts.log and flushes it to storage before it returns,
// after the lines that wait for it. The log is made owner-only, and a symbolic link in its place
// is neither written through nor read, as no file of the guard's is. A line that cannot be
// appended (a read-only folder, a full disk, a link) waits in the state with the time it was
// meant for, and is appended, in order, at the first attempt that can: every later line and
// every watcher pass tries. What part of a line a full disk took is taken back, so no later line
// is glued to half of one. The first failure of an outage is told in the feed and a desktop
// notification, and the attempt that ends it in the feed. Without a data folder nothing is
// logged.
void append_alert_log(GuardLock& lock, std::string_view message);

// Appends the lines that wait for the alert log, if any.
void append_waiting_alert_lines(GuardLock& lock);

// Lines wait for the alert log: what they say lives only in memory.
bool alert_lines_wait(const GuardState& state);

// The same line appended to the alert log at `path`, for a caller that can no longer reach the
// state (taken from data_file_path while it could); a line that cannot be appended is lost.
void append_alert_log_at(const std::filesystem::path& path, std::string_view message);

// The alert-log line of an account removed by the operator, which ends what an earlier
// "SEAL NOT SAVED" line says of it.
void log_account_removed(GuardLock& lock, std::string_view name);

// Start-up: an existing alerts.log (one written by an older version may be readable by everyone)
// is set to 0600. A missing one is fine, and a link is left as it is (it is never written
// through); any other failure is the operator's message.
Result<void, std::string> make_alert_log_owner_only(const GuardState& state);

// The end of alerts.log from its first whole line, without a last line that has no line feed
// (one cut short); empty when there is no alert log. The error says why it could not be read.
Result<std::string, std::string> alert_log_tail(const GuardState& state);

// The accounts whose seal the alert log says was never saved: a "SEAL NOT SAVED" line, and since
// then no removal of the account and no damaged baselines.json. Each is true when no save of
// baselines.json followed either.
// Messages carry no control characters, so no text from the chain can start a line.
std::map<std::string, bool, std::less<>> seals_never_saved(std::string_view log);

}  // namespace fv
