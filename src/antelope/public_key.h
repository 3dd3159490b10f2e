// Public-key text (PUB_K1_, PUB_R1_, legacy EOS), its checksum, and the chain error.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/src/result.h"

namespace fv {

enum class KeyKind : std::uint8_t { K1 = 0, R1 = 1 };

struct PublicKey {
  KeyKind kind = KeyKind::K1;
  std::array<std::uint8_t, 33> key{};  // compressed SEC1 point: 02/03 then x
  bool operator==(const PublicKey&) const = default;
};

enum class ChainErrorKind : std::uint8_t {
  InvalidName = 0,
  InvalidPublicKey = 1,
  InvalidSignature = 2,
  UnsafeAuthority = 3,
  BadChainInfo = 4,
};

struct ChainError {
  ChainErrorKind kind = ChainErrorKind::InvalidName;
  std::string message;
  bool operator==(const ChainError&) const = default;
};

Result<PublicKey, ChainError> parse_public_key(std::string_view text);
std::string format_public_key(const PublicKey& key);
// Canonical text of a key in any accepted form; text that is not a key comes back unchanged.
std::string normalize_key_text(std::string_view text);
// An R1 key from an uncompressed P-256 point (65 bytes: 04 || X || Y) that lies on the curve.
PublicKey compress_p256_key(std::span<const std::uint8_t, 65> point);
std::array<std::uint8_t, 4> compute_key_checksum(std::span<const std::uint8_t> data,
                                                 std::string_view suffix);
bool public_key_less(const PublicKey& a, const PublicKey& b);
std::string format_chain_error(const ChainError& error);

}  // namespace fv
