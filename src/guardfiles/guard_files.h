// The three guard files in the data folder, the alert log and owner-only file modes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/result.h"
#include "src/base/files.h"
#include "src/guard/guard_state.h"

namespace fv {

inline constexpr std::size_t kMaxRotationMembers = 64;
// A guard file larger than this is not read (and counts as damaged): far above what 64 accounts
// with their baselines and settings can fill.
inline constexpr std::size_t kGuardFileMaxBytes = 16 * 1024 * 1024;

// baselines.json's one line for an account whose baseline was lost with a damaged file, until it
// is sealed afresh and that seal is reported. No reading of the chain makes such a line, so a
// program that does not know it sees a takeover to check, never a quiet fresh seal.
inline constexpr std::string_view kLostBaselineLine =
    "baseline lost with a damaged baselines.json — sealed afresh at the next reading, to be "
    "checked";

// The state's data folder joined with `name`; none when the state has no data folder.
std::optional<std::filesystem::path> data_file_path(const GuardState& state, std::string_view name);

// Rewrites accounts.txt, baselines.json and rotation.json; a damaged file that could not be moved
// aside at start-up is left alone. A failed write keeps the previous file whole and is reported
// in the feed and the alert log, once per kind of failure until a save succeeds again; so is a
// file that was written but whose folder could not be flushed. A file whose write failed stays
// in the state's unsaved files until a later save writes it: the first such failure of an outage
// also reaches a desktop notification, and the save that writes it again is told in the feed and
// the alert log.
void save_guard_files(GuardLock& lock);

// save_guard_files for an operator's change, which stops at the first file that cannot be
// written: a later file then never holds a change that an earlier one lacks. The error names the
// files not written with their reasons; the caller undoes its change and saves again.
Result<void, std::string> save_guard_change(GuardLock& lock);

// After an operator's change failed to save and was taken back in memory: saves the files again
// so they agree with memory (what still fails is tried again at every pass), and tells the feed
// "{outcome} — the change could not be saved ({failures})", which is also the returned error.
Result<void, std::string> report_change_not_saved(GuardLock& lock, std::string_view outcome,
                                                  std::string_view failures);

// After an account's seal was saved: when baselines.json could not be written, the feed and the
// alert log say so ("SEAL NOT SAVED @{name}: …", with the authority sealed). The next start
// reads the alert log's last lines for it, so a restart before a save succeeds seals the account
// afresh with a warning, never as an ordinary baseline.
void note_seal_not_saved(GuardLock& lock, const WatchedAccount& account);

// The alert-log line of an account removed by the operator, which ends what an earlier
// "SEAL NOT SAVED" line says of it.
void log_account_removed(const GuardState& state, std::string_view name);

// Appends "{unix seconds} {message}\n" to alerts.log, creating it owner-only, and flushes it to
// storage before it returns; failures are ignored.
void append_alert_log(const GuardState& state, std::string_view message);

// The same line appended to the alert log at `path`, for a caller that can no longer reach the
// state (taken from data_file_path while it could).
void append_alert_log_at(const std::filesystem::path& path, std::string_view message);

// Start-up: an existing alerts.log (one written by an older version may be readable by everyone)
// is set to 0600. A missing one is fine; any other failure is the operator's message.
Result<void, std::string> make_alert_log_owner_only(const GuardState& state);

// Start-up: the data folder and the state's own (its "testnet" subfolder), when they exist, lose
// group and other access (older versions made them 0755). One message for each that could not.
std::vector<std::string> make_data_folders_owner_only(const GuardState& state);

// Sets the file's permission bits to 0600.
Result<void, std::string> set_owner_only_mode(const std::filesystem::path& path);

// Start-up: accounts.txt, baselines.json and rotation.json into the state, before any other
// thread shares it.
// A missing file counts as empty. A file that cannot be read, or holds anything this program does
// not write (a NUL byte, a last line without a line feed, JSON nested deeper than kMaxJsonDepth
// included), is damaged: its sound members still load, a malformed member spoils only itself,
// and the file is kept aside as "<name>.damaged-<unix seconds>" and reported in the feed, the
// alert log and a desktop notification; then what loaded is saved at once in its place. Until a
// save replaces it the damaged file stays where it is, so a save that fails leaves the damage for
// the next start. Accounts whose baseline was lost with it are marked, and stay marked in
// baselines.json until they are sealed afresh.
// A listed account without a baseline whose last seal the alert log says was never saved (no
// save of baselines.json succeeded and the account was not removed since) is sealed afresh, to
// be checked, and said so in the feed.
// Every account that baselines.json holds a baseline for stays guarded even when accounts.txt
// does not list it, and is reported; so are accounts past the limit. The guarded accounts'
// rotation settings always load; members left out past the limit are reported.
void load_guard_files(GuardLock& lock);

// The exact file contents that save_guard_files writes.
std::string accounts_file_text(const GuardState& state);
std::string baselines_file_text(const GuardState& state);
std::string rotation_file_text(const GuardState& state);

// Two-space pretty JSON, keys in byte order, no final line feed.
std::string pretty_json_text(const nlohmann::json& value);

}  // namespace fv
