// The data folder, the three guard files, the alert log and the small file helpers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/result.h"
#include "src/guard/guard_state.h"

namespace fv {

inline constexpr std::size_t kMaxRotationMembers = 64;

// HOME/Library/Application Support/ferrovantis; none without HOME. Does not create it.
std::optional<std::filesystem::path> data_dir();

// The state's data folder joined with `name`; none when the state has no data folder.
std::optional<std::filesystem::path> data_file_path(const GuardState& state, std::string_view name);

// Rewrites accounts.txt, baselines.json and rotation.json; a damaged file that could not be moved
// aside at start-up is left alone. A failed write keeps the previous file whole and is reported
// in the feed and the alert log, once per kind of failure until a save succeeds again. The
// caller holds the guard lock.
void save_guard_files(GuardState& state);

// Replaces a file through a sibling temporary file (the name with its extension replaced by
// "tmp": accounts.tmp) that is made owner-only and flushed to storage before it is renamed over
// the target; then the folder is flushed so the new name lasts. Failing to make it owner-only
// fails the write. On failure before the rename the target is untouched and the temporary file
// is removed. The error is the system's reason.
Result<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                            std::string_view bytes);

// write_file_atomic through the whole name followed by ".tmp" (apikey-vault.fvv.tmp).
Result<void, std::string> write_file_atomic_appending_tmp(const std::filesystem::path& path,
                                                          std::string_view bytes);

// Appends "{unix seconds} {message}\n" to alerts.log, creating it owner-only; failures are
// ignored.
void append_alert_log(const GuardState& state, std::string_view message);

// Start-up: an existing alerts.log (one written by an older version may be readable by everyone)
// is set to 0600. A missing one is fine; any other failure is the operator's message.
Result<void, std::string> make_alert_log_owner_only(const GuardState& state);

// The whole file as UTF-8 text; none when it does not exist; the failure's text otherwise.
Result<std::optional<std::string>, std::string> read_file_if_exists(
    const std::filesystem::path& path);

// Sets the file's permission bits to 0600.
Result<void, std::string> set_owner_only_mode(const std::filesystem::path& path);

// Start-up: accounts.txt, baselines.json and rotation.json into the state (before it is shared).
// A missing file counts as empty. A file that cannot be read, or holds anything this program does
// not write, is damaged: its sound members still load, a malformed member spoils only itself,
// and the file is moved aside as "<name>.damaged-<unix seconds>" and reported in the feed, the
// alert log and a desktop notification. Accounts whose baseline was lost with it are marked.
void load_guard_files(GuardState& state);

// The exact file contents that save_guard_files writes.
std::string accounts_file_text(const GuardState& state);
std::string baselines_file_text(const GuardState& state);
std::string rotation_file_text(const GuardState& state);

// Two-space pretty JSON, keys in byte order, no final line feed.
std::string pretty_json_text(const nlohmann::json& value);

}  // namespace fv
