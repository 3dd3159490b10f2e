// ML-DSA-65 (FIPS 204): key generation from a seed, pure signing with a context string, and
// verification, with the standard encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fv::mldsa65 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kRndBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 1952;
inline constexpr std::size_t kSecretKeyBytes = 4032;  // skEncode: rho || K || tr || s1 || s2 || t0
inline constexpr std::size_t kSignatureBytes = 3309;
inline constexpr std::size_t kMaxContextBytes = 255;

// ML-DSA.KeyGen_internal. Intermediate secrets are wiped before returning. False only when
// OpenSSL cannot hash (no SHAKE, or memory exhausted); both keys are then zeroed.
[[nodiscard]] bool keygen_internal(std::span<const std::uint8_t, kSeedBytes> seed,
                                   std::span<std::uint8_t, kPublicKeyBytes> public_key,
                                   std::span<std::uint8_t, kSecretKeyBytes> secret_key);

// ML-DSA.Sign_internal over an already formatted message M'. False only when the rejection loop
// gives up (never in practice) or OpenSSL cannot hash; the signature buffer is then zeroed.
bool sign_internal(std::span<const std::uint8_t, kSecretKeyBytes> secret_key,
                   std::span<const std::uint8_t> formatted_message,
                   std::span<const std::uint8_t, kRndBytes> rnd,
                   std::span<std::uint8_t, kSignatureBytes> signature);

// ML-DSA.Sign (pure): M' = 0x00 || len(ctx) || ctx || M. False for a context over 255 bytes.
bool sign(std::span<const std::uint8_t, kSecretKeyBytes> secret_key,
          std::span<const std::uint8_t> message, std::span<const std::uint8_t> context,
          std::span<const std::uint8_t, kRndBytes> rnd,
          std::span<std::uint8_t, kSignatureBytes> signature);

// ML-DSA.Verify_internal / ML-DSA.Verify (pure). Any malformed input (wrong signature length,
// a signature that does not decode, a context over 255 bytes) gives false.
bool verify_internal(std::span<const std::uint8_t, kPublicKeyBytes> public_key,
                     std::span<const std::uint8_t> formatted_message,
                     std::span<const std::uint8_t> signature);
bool verify(std::span<const std::uint8_t, kPublicKeyBytes> public_key,
            std::span<const std::uint8_t> message, std::span<const std::uint8_t> context,
            std::span<const std::uint8_t> signature);

}  // namespace fv::mldsa65
