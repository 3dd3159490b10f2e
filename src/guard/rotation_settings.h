// Per-account rotation settings: how far the guard may go after a takeover, and where to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "src/antelope/public_key.h"

namespace fv {

struct GuardState;
template <typename T>
class PoisoningLock;
using GuardLock = PoisoningLock<GuardState>;

enum class RotationMode : std::uint8_t { Alert = 0, OneTap = 1, Auto = 2 };

inline constexpr std::size_t kMaxBackupKeys = 4;

struct RotationSettings {
  std::vector<PublicKey> backups;  // at most four, distinct, in the operator's order
  RotationMode mode = RotationMode::Alert;
  bool operator==(const RotationSettings&) const = default;
};

// "alert", "one_tap" or "auto".
std::string rotation_mode_name(RotationMode mode);

// Trimmed, then exact: "alert", "one_tap" (or "onetap"), "auto"; anything else is none.
std::optional<RotationMode> parse_rotation_mode(std::string_view text);

// Keys separated by commas and white space; duplicates dropped, at most four distinct keys.
Result<std::vector<PublicKey>, std::string> parse_backup_keys(std::string_view text);

// The account's stored mode; alert when it has no settings.
RotationMode rotation_mode_of(const GuardLock& lock, std::string_view account);

}  // namespace fv
