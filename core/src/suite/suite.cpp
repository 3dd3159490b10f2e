/*
 * Makes hybrid Ed25519 and ML-DSA-65 key pairs, signs with either half and verifies against a key
 * held in the shared container. A generated pair gives its public halves to the two exporters,
 * which copy them into a SuitePublicKey; signing and verifying then switch on an algorithm tag to
 * pick the half. The containers have a fixed capacity, so len says how many bytes count, and the
 * verify branches check it before they read the bytes. Nothing is kept between calls.
 */
#include "core/src/suite/suite.h"

#include <algorithm>

#include "core/src/secret.h"
#include "core/src/suite/random_source.h"

namespace fv {

SuitePublicKey make_suite_public_key(SuiteAlgorithm algorithm,
                                     std::span<const std::uint8_t> bytes) {
  SuitePublicKey key;
  key.algorithm = algorithm;
  // Returning before the copy leaves len at 0 with the algorithm set, so 2049 bytes give an empty
  // key rather than a cut one. The two real algorithms then refuse it with Length.
  if (bytes.size() > key.bytes.size()) return key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  key.len = static_cast<std::uint16_t>(bytes.size());
  return key;
}

Result<HybridKeyPair, CoreError> generate_hybrid_keypair() {
  HybridKeyPair pair;
  if (!core_random::draw_random(pair.ed25519_secret)) return fail(CoreError::Crypto);
  if (!ed25519::derive_public_key(pair.ed25519_secret, pair.ed25519_public))
    return fail(CoreError::Crypto);

  // The whole ML-DSA key pair follows from this seed, so it is as secret as the key itself. Wiped
  // clears it on the failure returns as well.
  Wiped<std::array<std::uint8_t, mldsa65::kSeedBytes>> seed;
  if (!core_random::draw_random(seed)) return fail(CoreError::Crypto);
  if (!mldsa65::keygen_internal(seed, pair.mldsa_public, pair.mldsa_secret))
    return fail(CoreError::Crypto);
  return pair;
}

SuitePublicKey classical_public_key(const HybridKeyPair& pair) {
  return make_suite_public_key(SuiteAlgorithm::Ed25519, pair.ed25519_public);
}

SuitePublicKey post_quantum_public_key(const HybridKeyPair& pair) {
  return make_suite_public_key(SuiteAlgorithm::MlDsa65, pair.mldsa_public);
}

Result<SuiteSignature, CoreError> sign_with_suite(const HybridKeyPair& pair,
                                                  SuiteAlgorithm algorithm,
                                                  std::span<const std::uint8_t> message) {
  SuiteSignature signature;
  signature.algorithm = algorithm;
  switch (algorithm) {
    case SuiteAlgorithm::Ed25519: {
      std::span<std::uint8_t, ed25519::kSignatureBytes> out(signature.bytes.data(),
                                                            ed25519::kSignatureBytes);
      if (!ed25519::sign(pair.ed25519_secret, message, out)) return fail(CoreError::Crypto);
      signature.len = ed25519::kSignatureBytes;
      return signature;
    }
    case SuiteAlgorithm::MlDsa65: {
      // A failed draw refuses to sign; there is no fallback to signing without fresh randomness.
      Wiped<std::array<std::uint8_t, mldsa65::kRndBytes>> rnd;
      if (!core_random::draw_random(rnd)) return fail(CoreError::Crypto);
      std::span<std::uint8_t, mldsa65::kSignatureBytes> out(signature.bytes.data(),
                                                            mldsa65::kSignatureBytes);
      // The empty context must match the one passed in verify_with_suite, or no signature made
      // here would verify.
      if (!mldsa65::sign(pair.mldsa_secret, message, {}, rnd, out)) return fail(CoreError::Crypto);
      signature.len = mldsa65::kSignatureBytes;
      return signature;
    }
    default:
      return fail(CoreError::Crypto);
  }
}

Result<bool, CoreError> verify_with_suite(const SuitePublicKey& key,
                                          std::span<const std::uint8_t> message,
                                          const SuiteSignature& signature) {
  switch (key.algorithm) {
    case SuiteAlgorithm::Ed25519: {
      if (key.len != ed25519::kPublicKeyBytes) return fail(CoreError::Length);
      std::span<const std::uint8_t, ed25519::kPublicKeyBytes> public_key(key.bytes.data(),
                                                                         ed25519::kPublicKeyBytes);
      // Tested before the signature's length, so an undecodable key reports Crypto whatever
      // signature comes with it.
      if (!ed25519::public_key_decodes(public_key)) return fail(CoreError::Crypto);
      if (signature.len != ed25519::kSignatureBytes) return fail(CoreError::Length);
      return ed25519::verify(public_key, message,
                             std::span<const std::uint8_t, ed25519::kSignatureBytes>(
                                 signature.bytes.data(), ed25519::kSignatureBytes));
    }
    case SuiteAlgorithm::MlDsa65: {
      if (key.len != mldsa65::kPublicKeyBytes) return fail(CoreError::Length);
      // pkDecode takes any 1952 bytes (rho and 10-bit t1 coefficients), so no key is refused.
      if (signature.len != mldsa65::kSignatureBytes) return fail(CoreError::Length);
      return mldsa65::verify(
          std::span<const std::uint8_t, mldsa65::kPublicKeyBytes>(key.bytes.data(),
                                                                  mldsa65::kPublicKeyBytes),
          message, {},
          std::span<const std::uint8_t>(signature.bytes.data(), mldsa65::kSignatureBytes));
    }
    default:
      // An unsupported algorithm is a false, not an error, so callers must read the value and not
      // only check that the Result holds one.
      return false;
  }
}

}  // namespace fv
