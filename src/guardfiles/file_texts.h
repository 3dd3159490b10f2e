// The guard files' exact texts, and the parsers that read them back at start-up.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/guard/guard_state.h"

namespace fv {

inline constexpr std::string_view kAccountsFile = "accounts.txt";
inline constexpr std::string_view kBaselinesFile = "baselines.json";
inline constexpr std::string_view kRotationFile = "rotation.json";

inline constexpr std::size_t kMaxRotationMembers = 64;
// A guard file larger than this is not read (and counts as damaged): far above what 64 accounts
// with their baselines and settings can fill.
inline constexpr std::size_t kGuardFileMaxBytes = 16 * 1024 * 1024;

// baselines.json's one line for an account whose baseline was lost with a damaged file, or whose
// last seal was never saved, until it is sealed afresh and that seal is reported. No reading of
// the chain makes such a line, so a program that does not know it sees a takeover to check,
// never a quiet fresh seal.
inline constexpr std::string_view kLostBaselineLine =
    "baseline lost with a damaged baselines.json — sealed afresh at the next reading, to be "
    "checked";

// The exact file contents that save_guard_files writes.
std::string accounts_file_text(const GuardState& state);
std::string baselines_file_text(const GuardState& state);
std::string rotation_file_text(const GuardState& state);

// Two-space pretty JSON, keys in byte order, no final line feed.
std::string pretty_json_text(const nlohmann::json& value);

// What is wrong with one guard file at start-up. Each problem spoils only its own member; the
// file as a whole is kept aside and reported.
struct FileDamage {
  std::string file;
  std::vector<std::string> problems;
};

// Text from a damaged file inside a message: a short, valid piece of it, without control
// characters (a NUL would cut the notification's text short).
std::string quote_short(std::string_view text);

// accounts.txt: valid names, one a line, at most 64 kept lines (repeats included). A line that
// is neither blank nor a valid name spoils only itself. Every line this program writes ends with
// a line feed, so a last line without one was cut short and is not taken as a name.
std::vector<std::string> parse_accounts_text(std::string_view text, FileDamage& damage);

// What baselines.json holds, by account name.
struct StoredBaselines {
  std::map<std::string, std::vector<std::string>> sealed;
  // The lost-baseline mark, or a member spoilt by damage: the account was guarded, its seal is
  // gone.
  std::set<std::string> lost;

  bool holds(const std::string& name) const { return sealed.contains(name) || lost.contains(name); }
};

// baselines.json: an object of text arrays. A member of another shape spoils only itself.
StoredBaselines parse_baselines_text(const std::string& text, FileDamage& damage);

// A stored key line in canonical key text, so a legacy key matches the chain's PUB_K1_ form.
std::string normalize_baseline_line(const std::string& line);

// rotation.json, once the accounts are known. A malformed member falls back to alert only, with
// no backup keys, and spoils nothing else. Removing an account keeps its settings, so the file
// may hold more members than are kept: the guarded accounts' settings always load, then others
// in name order up to the limit. Returns the names of the members left out.
std::vector<std::string> load_rotation_settings(const std::string& text, GuardState& state,
                                                FileDamage& damage);

}  // namespace fv
