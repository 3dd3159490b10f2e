// Where the guard keeps its files, and that no one but the owner may read them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "src/guard/guard_state.h"

namespace fv {

// The state's data folder joined with `name`; none when the state has no data folder.
std::optional<std::filesystem::path> data_file_path(const GuardState& state, std::string_view name);

// Sets the file's permission bits to 0600.
Result<void, std::string> set_owner_only_mode(const std::filesystem::path& path);

// Start-up: the data folder and the state's own (its "testnet" subfolder), when they exist, lose
// group and other access (older versions made them 0755). One message for each that could not.
std::vector<std::string> make_data_folders_owner_only(const GuardState& state);

}  // namespace fv
