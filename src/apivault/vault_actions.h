// The console's vault actions under "/apivault/": the shared steps, the eight actions, the
// entry rules and the replies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "core/src/secret.h"
#include "src/apivault/vault_entry.h"
#include "src/apivault/vault_state.h"

namespace fv {

inline constexpr std::size_t kVaultMaxEntries = 200;
inline constexpr std::size_t kVaultMinPassphraseChars = 12;
inline constexpr std::size_t kVaultMaxPassphraseChars = 256;
inline constexpr std::size_t kVaultMaxLabelChars = 60;
inline constexpr std::size_t kVaultMinSecretBytes = 8;
inline constexpr std::size_t kVaultMaxSecretBytes = 512;

// Form-field caps of the vault routes.
inline constexpr std::size_t kVaultPinCap = 9;
inline constexpr std::size_t kVaultPassCap = 257;
inline constexpr std::size_t kVaultFlagCap = 32;  // "yk", "confirm"
inline constexpr std::size_t kVaultLabelCap = 61;
inline constexpr std::size_t kVaultProviderCap = 40;
inline constexpr std::size_t kVaultSecretCap = 513;

inline constexpr std::string_view kVaultUnavailable = "vault unavailable";

// The nine provider names, in the order of the status reply's list.
std::span<const std::string_view> vault_provider_names();

// One vault request as read from its form; fields that were missing are empty.
struct VaultRequest {
  std::string path;
  std::optional<SecretString> pin;  // none when missing or empty
  SecretString pass;
  std::string yk;
  std::string confirm;
  std::string label;
  std::string provider;
  SecretString secret;
  std::uint8_t slot = 0x82;  // copied from the guard state before the vault lock is taken
};

// The reply body (the copy reply carries a secret, so every body lives in wiped storage), or a
// message for the console's plain JSON error reply (before the vault file was read).
Result<SecretString, std::string> run_vault_request(SharedVault& vault,
                                                    const VaultRequest& request);

std::string vault_status_body(const UnlockedVault* open, const std::optional<std::string>& file);
// Also writes "vault {path}: {message} [{diag}]" to standard error for create and unlock.
std::string vault_error_body(std::string_view path, std::string_view diag,
                             std::string_view message);
// First 4 characters, "…", last 4 for 16 characters or more; else "••••".
std::string redact_secret(std::string_view secret);
// The earlier file text when there is one, else the file read now (none when missing or
// unreadable).
std::optional<std::string> read_vault_text(const std::optional<std::string>& earlier,
                                           const std::filesystem::path& path);
// Removes every entry with exactly this label; "no key with that name" when none has it.
Result<void, std::string> remove_vault_entry(UnlockedVault& vault, std::string_view label);

}  // namespace fv
