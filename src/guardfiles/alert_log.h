// The alert log: its timed lines appended and flushed, and its tail read back at start-up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "src/guard/guard_state.h"

namespace fv {

// The messages whose lines a start reads back from the alert log's tail.
inline constexpr std::string_view kSealNotSaved = "SEAL NOT SAVED @";
inline constexpr std::string_view kSavedAgain = "SAVED AGAIN ";
inline constexpr std::string_view kRemoved = "REMOVED @";

// How much of the end of alerts.log a start reads for seals that were never saved. Were an
// outage's line pushed out of it, the account would be sealed as a new one.
inline constexpr std::size_t kAlertLogTailBytes = 4 * 1024 * 1024;

// Appends "{unix seconds} {message}\n" to alerts.log, creating it owner-only, and flushes it to
// storage before it returns; failures are ignored.
void append_alert_log(const GuardState& state, std::string_view message);

// The same line appended to the alert log at `path`, for a caller that can no longer reach the
// state (taken from data_file_path while it could).
void append_alert_log_at(const std::filesystem::path& path, std::string_view message);

// The alert-log line of an account removed by the operator, which ends what an earlier
// "SEAL NOT SAVED" line says of it.
void log_account_removed(const GuardState& state, std::string_view name);

// Start-up: an existing alerts.log (one written by an older version may be readable by everyone)
// is set to 0600. A missing one is fine; any other failure is the operator's message.
Result<void, std::string> make_alert_log_owner_only(const GuardState& state);

// The end of alerts.log from its first whole line; empty when it cannot be read.
std::string alert_log_tail(const GuardState& state);

// The accounts whose seal the alert log says was never saved, with no save of baselines.json
// and no removal of the account after it. Messages carry no control characters, so no text
// from the chain can start a line.
std::set<std::string, std::less<>> seals_never_saved(std::string_view log);

}  // namespace fv
