// The vault file: its header, the associated-data line, padding, sealing and the file text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "core/src/secret.h"
#include "src/apivault/vault_entry.h"

namespace fv {

inline constexpr std::string_view kVaultFormatTag = "FVV1";
inline constexpr std::size_t kVaultPadBlock = 4096;
inline constexpr std::size_t kVaultMaxJsonBytes = 262144;
inline constexpr std::size_t kVaultNonceBytes = 24;
// The largest vault file this program writes: the hex digits of the largest sealed text and its
// 16-byte tag, with room for the header around them. A larger file is never read.
inline constexpr std::size_t kVaultMaxFileBytes =
    2 * ((kVaultMaxJsonBytes / kVaultPadBlock + 1) * kVaultPadBlock + 16) + 4096;

inline constexpr std::string_view kNotAVaultFile = "not a Ferrovantis vault file";

Result<VaultHeader, std::string> parse_vault_header(std::string_view file_text);

// libsodium is initialised once, on first use; false when it cannot be.
bool sodium_ready();

// The associated data: "FVV1|argon2id|m|t|p|salt|none" or "…|ss:epk".
std::string vault_header_line(const VaultHeader& header);

std::optional<std::array<std::uint8_t, kVaultNonceBytes>> parse_vault_nonce(std::string_view text);

struct VaultSealedPart {
  std::array<std::uint8_t, kVaultNonceBytes> nonce{};
  std::vector<std::uint8_t> ct;
};

// Members "nonce" and "ct" of a file text (a missing or non-text member counts as empty); none
// unless the text is a JSON object whose nonce passes parse_vault_nonce and whose ct is hex, and
// holds no NUL byte anywhere.
std::optional<VaultSealedPart> parse_vault_sealed_part(std::string_view file_text);

// The length a JSON text of `json_bytes` is padded to: the next whole block, always at least
// one byte of padding.
std::size_t vault_sealed_length(std::size_t json_bytes);

// The JSON text followed by spaces up to its sealed length; none above the size limit.
std::optional<SecretBytes> padded_vault_plaintext(std::string_view json);

// XChaCha20-Poly1305: ciphertext followed by the 16-byte tag; none when the cipher refuses.
std::optional<std::vector<std::uint8_t>> seal_vault_bytes(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
    std::span<const std::uint8_t, kVaultNonceBytes> nonce, std::string_view associated_data);

// None when the tag does not verify (or the input is shorter than the tag).
std::optional<SecretBytes> open_vault_bytes(std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t, kVaultNonceBytes> nonce,
                                            std::string_view associated_data);

// The compact file text with its five keys in byte order.
std::string vault_file_text(const VaultHeader& header,
                            std::span<const std::uint8_t, kVaultNonceBytes> nonce,
                            std::span<const std::uint8_t> sealed);

}  // namespace fv
