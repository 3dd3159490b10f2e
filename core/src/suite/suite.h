// The hybrid signature suite: Ed25519 and ML-DSA-65 behind one key and signature container.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/core_error.h"
#include "core/src/result.h"
#include "core/src/secret.h"
#include "core/src/suite/ed25519.h"
#include "core/src/suite/mldsa65.h"

namespace fv {

// Ids below 2 are classical, 2 and above post-quantum.
enum class SuiteAlgorithm : std::uint8_t {
  Ed25519 = 0,
  ReservedClassical = 1,  // signing fails, verifying yields false
  MlDsa65 = 2,
};

inline constexpr std::size_t kSuitePublicKeyCapacity = 2048;
inline constexpr std::size_t kSuiteSignatureCapacity = 3500;

struct SuitePublicKey {
  std::uint16_t len = 0;
  std::array<std::uint8_t, kSuitePublicKeyCapacity> bytes{};  // zero after len
  SuiteAlgorithm algorithm = SuiteAlgorithm::Ed25519;
};

struct SuiteSignature {
  std::uint16_t len = 0;
  std::array<std::uint8_t, kSuiteSignatureCapacity> bytes{};  // zero after len
  SuiteAlgorithm algorithm = SuiteAlgorithm::Ed25519;
};

// An Ed25519 key and an ML-DSA-65 key, made fresh for each use. Every part is wiped when the
// pair is dropped; it moves (wiping its source) but never copies.
struct HybridKeyPair {
  Wiped<std::array<std::uint8_t, ed25519::kSecretKeyBytes>> ed25519_secret{};
  Wiped<std::array<std::uint8_t, ed25519::kPublicKeyBytes>> ed25519_public{};
  // skEncode form, the one signing reads.
  Wiped<std::array<std::uint8_t, mldsa65::kSecretKeyBytes>> mldsa_secret{};
  // Derived from the secret at generation.
  Wiped<std::array<std::uint8_t, mldsa65::kPublicKeyBytes>> mldsa_public{};
};

// An oversized input leaves the key empty (len 0), which no verification accepts.
SuitePublicKey make_suite_public_key(SuiteAlgorithm algorithm, std::span<const std::uint8_t> bytes);

// Crypto when the random source fails or OpenSSL cannot hash.
Result<HybridKeyPair, CoreError> generate_hybrid_keypair();

SuitePublicKey classical_public_key(const HybridKeyPair& pair);
SuitePublicKey post_quantum_public_key(const HybridKeyPair& pair);

// Ed25519 is deterministic; ML-DSA-65 is hedged with 32 fresh random bytes and an empty context.
// Crypto for another algorithm, a random-source failure or a signing failure.
Result<SuiteSignature, CoreError> sign_with_suite(const HybridKeyPair& pair,
                                                  SuiteAlgorithm algorithm,
                                                  std::span<const std::uint8_t> message);

// Dispatches on the key's algorithm only. Length for a key or signature of the wrong size, Crypto
// for a key that does not decode; otherwise whether the signature verifies.
Result<bool, CoreError> verify_with_suite(const SuitePublicKey& key,
                                          std::span<const std::uint8_t> message,
                                          const SuiteSignature& signature);

}  // namespace fv
