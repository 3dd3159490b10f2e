// The console's vault actions under "/apivault/": the shared steps, the eight actions, the
// entry rules and the replies.
#pragma once

#include <cstdint>
#include <optional>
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

inline constexpr std::string_view kVaultUnavailable = "vault unavailable";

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

}  // namespace fv
