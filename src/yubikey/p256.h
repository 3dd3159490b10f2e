// The P-256 arithmetic the driver needs, on OpenSSL: point checks, strict DER signature
// decoding, low-S, public-key recovery and ECDSA verification of a prehashed digest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/src/secret.h"
#include "src/antelope/public_key.h"

namespace fv {

struct EcdsaSignature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  bool operator==(const EcdsaSignature&) const = default;
};

// A SEC1 uncompressed point (04 || X || Y) that lies on P-256.
bool is_valid_p256_point(std::span<const std::uint8_t, 65> point);
std::optional<std::array<std::uint8_t, 65>> decompress_p256_key(const PublicKey& key);

// Ecdsa-Sig-Value in canonical DER using every byte: non-negative, minimally encoded INTEGERs
// of at most 32 bytes of magnitude, r and s in [1, n-1].
std::optional<EcdsaSignature> decode_der_ecdsa(std::span<const std::uint8_t> der);

// s above n/2 becomes n - s, so each signature has one accepted form.
EcdsaSignature normalize_low_s(const EcdsaSignature& signature);

// The public key (SEC 1, 4.1.6) for recovery id v in 0..3, already checked to verify the
// signature over the digest; none when v yields no valid key.
std::optional<std::array<std::uint8_t, 65>> recover_p256_key(
    std::span<const std::uint8_t, 32> digest, const EcdsaSignature& signature, int v);

bool verify_p256_signature(std::span<const std::uint8_t, 65> point,
                           std::span<const std::uint8_t, 32> digest,
                           const EcdsaSignature& signature);

// scalar x G in SEC1 uncompressed form; none for a scalar outside [1, n-1].
std::optional<std::array<std::uint8_t, 65>> p256_public_point(
    std::span<const std::uint8_t, 32> scalar);

// The x coordinate of scalar x point (ECDH), 32 big-endian bytes; none for a bad scalar or a
// point that is not on P-256. Every intermediate value is wiped.
std::optional<SecretBytes> p256_shared_x(std::span<const std::uint8_t, 32> scalar,
                                         std::span<const std::uint8_t, 65> point);

}  // namespace fv
