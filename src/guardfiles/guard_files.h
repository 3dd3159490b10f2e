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

// Rewrites accounts.txt, baselines.json and rotation.json. Failures are silent: the previous
// file stays whole. The caller holds the guard lock.
void save_guard_files(const GuardState& state);

// Replaces a file through a sibling ".tmp" file that is made owner-only and flushed to storage
// before it is renamed over the target. On failure the target is untouched and the temporary
// file is removed.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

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
// Missing or damaged files count as absent.
void load_guard_files(GuardState& state);

// The exact file contents that save_guard_files writes.
std::string accounts_file_text(const GuardState& state);
std::string baselines_file_text(const GuardState& state);
std::string rotation_file_text(const GuardState& state);

// Two-space pretty JSON, keys in byte order, no final line feed.
std::string pretty_json_text(const nlohmann::json& value);

}  // namespace fv
