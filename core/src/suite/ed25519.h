// Pure Ed25519 (RFC 8032: no pre-hash, no context) over OpenSSL, for the signature suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fv::ed25519 {

inline constexpr std::size_t kSecretKeyBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

// False only when OpenSSL fails (out of memory).
[[nodiscard]] bool derive_public_key(std::span<const std::uint8_t, kSecretKeyBytes> secret_key,
                                     std::span<std::uint8_t, kPublicKeyBytes> public_key);
[[nodiscard]] bool sign(std::span<const std::uint8_t, kSecretKeyBytes> secret_key,
                        std::span<const std::uint8_t> message,
                        std::span<std::uint8_t, kSignatureBytes> signature);

// RFC 8032 point decoding: y below p, and a square root for x with the right sign.
// OpenSSL takes any 32 bytes as a key and only fails at verification, which cannot tell a bad
// key from a bad signature.
bool public_key_decodes(std::span<const std::uint8_t, kPublicKeyBytes> public_key);

// True only for a valid signature; a non-canonical one (S not below L) is false.
bool verify(std::span<const std::uint8_t, kPublicKeyBytes> public_key,
            std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, kSignatureBytes> signature);

}  // namespace fv::ed25519
