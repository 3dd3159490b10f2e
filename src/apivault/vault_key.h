// The vault key: Argon2id over the passphrase, optionally bound to the YubiKey by key agreement,
// then HMAC-SHA256 with a label that says which of the two it is.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "core/src/secret.h"
#include "src/apivault/vault_entry.h"

namespace fv {

inline constexpr std::uint32_t kVaultMinMemoryKib = 19456;
inline constexpr std::uint32_t kVaultMaxMemoryKib = 1048576;
inline constexpr std::uint32_t kVaultMaxPasses = 10;
inline constexpr std::uint32_t kVaultMaxLanes = 4;

// The two YubiKey operations the vault uses, each answering with the error's text. Tests put a
// software key in the device's place.
struct VaultDevice {
  std::function<Result<std::array<std::uint8_t, 65>, std::string>(std::uint8_t slot)> read_point;
  std::function<Result<SecretBytes, std::string>(std::optional<std::string_view> pin,
                                                 std::uint8_t slot,
                                                 std::span<const std::uint8_t, 65> peer_point)>
      key_agreement;
};

// The YubiKey attached to this computer.
VaultDevice attached_yubikey();

// YubiKey access offered to the derivation, with the PIN the operator gave (if any).
struct YubiKeyAccess {
  const VaultDevice* device = nullptr;
  std::optional<std::string_view> pin;
};

// Argon2id over the passphrase with the header's settings: 32 bytes. One lane (every new vault)
// runs libsodium's optimised function; two to four lanes run libargon2.
Result<SecretBytes, std::string> stretch_passphrase(std::string_view passphrase,
                                                    const VaultHeader& header);

// libargon2 alone, for any lane count.
Result<SecretBytes, std::string> stretch_passphrase_libargon2(std::string_view passphrase,
                                                              const VaultHeader& header);

// Without `access` a YubiKey-bound header is refused before the device is asked.
Result<SecretBytes, std::string> derive_vault_key(std::string_view passphrase,
                                                  const VaultHeader& header,
                                                  std::optional<YubiKeyAccess> access);

}  // namespace fv
