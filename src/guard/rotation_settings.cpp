/*
 * Turns rotation modes and backup key lists from text into typed values, names a mode, and looks
 * up an account's stored mode. Bad text comes back as none or an error, while an account without
 * settings reads as alert.
 */
#include "src/guard/rotation_settings.h"

#include <algorithm>

#include "src/base/utf8.h"
#include "src/guard/guard_state.h"

namespace fv {

std::string rotation_mode_name(RotationMode mode) {
  switch (mode) {
    case RotationMode::Alert:
      return "alert";
    case RotationMode::OneTap:
      return "one_tap";
    case RotationMode::Auto:
      return "auto";
  }
  // Reached only by a value that is none of the enumerators.
  return "alert";
}

std::optional<RotationMode> parse_rotation_mode(std::string_view text) {
  const std::string_view word = trim_white_space(text);
  if (word == "alert") return RotationMode::Alert;
  if (word == "one_tap" || word == "onetap") return RotationMode::OneTap;
  if (word == "auto") return RotationMode::Auto;
  return std::nullopt;
}

Result<std::vector<PublicKey>, std::string> parse_backup_keys(std::string_view text) {
  std::vector<PublicKey> keys;
  for (const std::string_view piece : split_on_white_space(text, ',')) {
    auto key = parse_public_key(piece);
    if (!key.ok()) return fail(format_chain_error(key.error()));
    // The duplicate test precedes the limit: after four distinct keys, a repeat of one still
    // passes and only a new fifth key fails.
    if (std::find(keys.begin(), keys.end(), *key) != keys.end()) continue;
    if (keys.size() == kMaxBackupKeys) {
      return fail("at most " + std::to_string(kMaxBackupKeys) + " backup keys");
    }
    keys.push_back(*key);
  }
  return keys;
}

RotationMode rotation_mode_of(const GuardLock& lock, std::string_view account) {
  const GuardState& state = *lock;
  const auto it = state.rotation_settings.find(account);
  return it == state.rotation_settings.end() ? RotationMode::Alert : it->second.mode;
}

}  // namespace fv
