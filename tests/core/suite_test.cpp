/*
 * Tests key generation, signing and verification for a hybrid pair of Ed25519 and ML-DSA-65 keys.
 * Published vectors are replayed by scripting the random source: generation draws the Ed25519
 * secret, then the ML-DSA seed, and ML-DSA signing draws its rnd next, so the script must hold
 * them in that order. Other tests use the system's source and check lengths, error kinds, altered
 * input and the wiping of moved keys. A malformed key or length is expected as an error, while a
 * signature that does not match is a successful result holding false.
 */
#include "core/src/suite/suite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/core/suite_test_support.h"

namespace {

using fv::CoreError;
using fv::SuiteAlgorithm;
using fv::testsupport::field;
using fv::testsupport::from_hex;
using fv::testsupport::load_vector_cases;
using fv::testsupport::same_hex;
using fv::testsupport::ScriptedRandom;
using fv::testsupport::to_hex;

// The fixture installs no script itself; it only restores the system's source after each test, so
// a test that needs fixed bytes must call install first.
class Suite : public fv::testsupport::WithScriptedRandom {};

// Only for use while the random source works: EXPECT records a failure but does not stop, and
// value() is still called. ASSERT cannot be used in a function that returns a value.
fv::HybridKeyPair fresh_pair() {
  auto pair = fv::generate_hybrid_keypair();
  EXPECT_TRUE(pair.ok());
  // The pair cannot be copied, so the result is turned into an rvalue to let the pair be moved
  // out.
  return std::move(pair).value();
}

const std::vector<std::uint8_t> kMessage = {'r', 'o', 't', 'a', 't', 'e', ' ', 'n', 'o', 'w'};

// A signature of a vector file, in the container the suite verifies.
fv::SuiteSignature published_signature(SuiteAlgorithm algorithm,
                                       const std::vector<std::uint8_t>& bytes) {
  fv::SuiteSignature signature;
  signature.algorithm = algorithm;
  // An oversized vector is reported here, and the min below then keeps copy_n inside the buffer.
  // Shorter input keeps its own length, so the verifier sees it as it is.
  EXPECT_LE(bytes.size(), signature.bytes.size());
  signature.len = static_cast<std::uint16_t>(std::min(bytes.size(), signature.bytes.size()));
  std::copy_n(bytes.begin(), signature.len, signature.bytes.begin());
  return signature;
}

TEST_F(Suite, Rfc8032VectorsThroughTheSuite) {
  const nlohmann::json cases = load_vector_cases("ed25519/rfc8032.json");
  // The fixed count keeps a shortened vector file from passing with fewer checks.
  ASSERT_EQ(cases.size(), 5u);
  for (const nlohmann::json& c : cases) {
    SCOPED_TRACE(field(c, "name"));
    // The first draw of key generation is the Ed25519 secret.
    ScriptedRandom::install(from_hex(field(c, "secretKey")));
    // The ML-DSA seed is drawn after the script has run out and gets the 0x42 filler, which does
    // not matter because only the Ed25519 half is checked.
    auto pair = fv::generate_hybrid_keypair();
    ASSERT_TRUE(pair.ok());

    const fv::SuitePublicKey key = fv::classical_public_key(*pair);
    EXPECT_EQ(key.algorithm, SuiteAlgorithm::Ed25519);
    ASSERT_EQ(key.len, 32u);
    EXPECT_EQ(to_hex({key.bytes.data(), key.len}), field(c, "publicKey"));

    const std::vector<std::uint8_t> message = from_hex(field(c, "message"));
    auto signature = fv::sign_with_suite(*pair, SuiteAlgorithm::Ed25519, message);
    ASSERT_TRUE(signature.ok());
    EXPECT_EQ(signature->algorithm, SuiteAlgorithm::Ed25519);
    ASSERT_EQ(signature->len, 64u);
    EXPECT_EQ(to_hex({signature->bytes.data(), signature->len}), field(c, "signature"));

    // The published signature, not only our own, verifies under the published key.
    const fv::SuiteSignature published =
        published_signature(SuiteAlgorithm::Ed25519, from_hex(field(c, "signature")));
    const fv::SuitePublicKey published_key =
        fv::make_suite_public_key(SuiteAlgorithm::Ed25519, from_hex(field(c, "publicKey")));
    auto verified = fv::verify_with_suite(published_key, message, published);
    ASSERT_TRUE(verified.ok());
    EXPECT_TRUE(*verified);

    // These are the first and last bits of the two 32-byte halves of the signature. Bit 511, for
    // example, is byte 63 with mask 0x80.
    for (std::size_t bit : {0u, 255u, 256u, 511u}) {
      fv::SuiteSignature flipped = published;
      flipped.bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      auto result = fv::verify_with_suite(published_key, message, flipped);
      ASSERT_TRUE(result.ok()) << bit;
      EXPECT_FALSE(*result) << "bit " << bit;
    }
  }
}

// The suite's ML-DSA-65 half feeds the drawn seed and rnd to FIPS 204 unchanged.
TEST_F(Suite, MlDsaKeyAndSignatureMatchPublishedVectors) {
  const nlohmann::json cases = load_vector_cases("mldsa65/sign.json");
  int checked = 0;
  for (const nlohmann::json& c : cases) {
    // sign_with_suite takes no context and the key can only be steered through its seed, so cases
    // with a context, without a seed or for another interface cannot be replayed.
    if (field(c, "interface") != "external" || !c.contains("seed") || field(c, "context") != "")
      continue;
    SCOPED_TRACE(field(c, "id"));
    std::vector<std::uint8_t> script(32, 0x11);  // Ed25519 secret, unused here
    const std::vector<std::uint8_t> seed = from_hex(field(c, "seed"));
    const std::vector<std::uint8_t> rnd = from_hex(field(c, "rnd"));
    script.insert(script.end(), seed.begin(), seed.end());
    script.insert(script.end(), rnd.begin(), rnd.end());
    ScriptedRandom::install(script);

    // Generation uses up the first 64 bytes of the script, leaving rnd for the signing call.
    // Another draw between the two would shift the bytes and change the signature.
    auto pair = fv::generate_hybrid_keypair();
    ASSERT_TRUE(pair.ok());
    auto signature =
        fv::sign_with_suite(*pair, SuiteAlgorithm::MlDsa65, from_hex(field(c, "message")));
    ASSERT_TRUE(signature.ok());
    ASSERT_EQ(signature->len, 3309u);
    EXPECT_TRUE(same_hex(to_hex({signature->bytes.data(), signature->len}), field(c, "signature")));
    ++checked;
  }
  // Without this count, a filter that matched nothing would let the loop pass with no signature
  // compared.
  EXPECT_EQ(checked, 2);

  const nlohmann::json keygen = load_vector_cases("mldsa65/keygen.json");
  ASSERT_FALSE(keygen.empty());
  std::vector<std::uint8_t> script(32, 0x11);
  const std::vector<std::uint8_t> seed = from_hex(field(keygen[0], "seed"));
  script.insert(script.end(), seed.begin(), seed.end());
  // Installing again resets the position and the draw count, so this generation starts at the new
  // script's first byte and not where the last case stopped.
  ScriptedRandom::install(script);
  auto pair = fv::generate_hybrid_keypair();
  ASSERT_TRUE(pair.ok());
  const fv::SuitePublicKey key = fv::post_quantum_public_key(*pair);
  EXPECT_EQ(key.algorithm, SuiteAlgorithm::MlDsa65);
  ASSERT_EQ(key.len, 1952u);
  EXPECT_TRUE(same_hex(to_hex({key.bytes.data(), key.len}), field(keygen[0], "pk")));
}

TEST_F(Suite, MlDsaEmptyContextVerifyVectors) {
  for (const nlohmann::json& c : load_vector_cases("mldsa65/verify.json")) {
    if (field(c, "context") != "") continue;
    // Checked before the value is read below, since a missing or non-boolean field cannot be
    // turned into the expected result.
    ASSERT_TRUE(c.contains("testPassed") && c["testPassed"].is_boolean());
    SCOPED_TRACE(field(c, "reason"));
    auto result = fv::verify_with_suite(
        fv::make_suite_public_key(SuiteAlgorithm::MlDsa65, from_hex(field(c, "pk"))),
        from_hex(field(c, "message")),
        published_signature(SuiteAlgorithm::MlDsa65, from_hex(field(c, "signature"))));
    // Vectors that must fail are still expected to give a result, not an error: the verdict is in
    // the value.
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, c["testPassed"].get<bool>());
  }
}

TEST_F(Suite, PublicKeysHaveTheirAlgorithmAndLength) {
  const fv::HybridKeyPair pair = fresh_pair();
  const fv::SuitePublicKey classical = fv::classical_public_key(pair);
  const fv::SuitePublicKey post_quantum = fv::post_quantum_public_key(pair);
  EXPECT_EQ(classical.algorithm, SuiteAlgorithm::Ed25519);
  EXPECT_EQ(classical.len, 32u);
  EXPECT_EQ(post_quantum.algorithm, SuiteAlgorithm::MlDsa65);
  EXPECT_EQ(post_quantum.len, 1952u);
  // Bytes past len must be zero. The shape test below relies on this when it takes 33 bytes from a
  // 32-byte key and so gets one zero at the end.
  for (std::size_t i = classical.len; i < classical.bytes.size(); ++i)
    ASSERT_EQ(classical.bytes[i], 0) << i;
  for (std::size_t i = post_quantum.len; i < post_quantum.bytes.size(); ++i)
    ASSERT_EQ(post_quantum.bytes[i], 0) << i;
}

// One row of the verification table. Algorithms are raw numbers so that rows can name values the
// suite does not implement.
struct VerifyShapeCase {
  const char* name;
  std::uint8_t key_algorithm;
  std::size_t key_len;  // bytes taken from a real key of that algorithm (zero padded)
  bool key_decodes;
  std::size_t signature_len;
  std::optional<CoreError> error;  // otherwise the result is false
};

TEST_F(Suite, VerifyChecksLengthsAndKeyBeforeTheSignature) {
  const fv::HybridKeyPair pair = fresh_pair();
  const fv::SuitePublicKey ed_key = fv::classical_public_key(pair);
  const fv::SuitePublicKey ml_key = fv::post_quantum_public_key(pair);
  // The rows also fix the order of checks. An undecodable key with a 63-byte signature gives
  // Crypto, not Length, so the key is judged before the signature length. Algorithm 1 with a
  // 31-byte key and a 3-byte signature gives false, so an unimplemented algorithm is settled
  // before any length.
  const VerifyShapeCase cases[] = {
      {"ed25519 key of 31 bytes", 0, 31, true, 64, CoreError::Length},
      {"ed25519 key of 33 bytes", 0, 33, true, 64, CoreError::Length},
      {"ed25519 key of 0 bytes", 0, 0, true, 64, CoreError::Length},
      {"ed25519 key that does not decode", 0, 32, false, 64, CoreError::Crypto},
      {"key refused before a wrong signature length", 0, 32, false, 63, CoreError::Crypto},
      {"ed25519 signature of 63 bytes", 0, 32, true, 63, CoreError::Length},
      {"ed25519 signature of 3309 bytes", 0, 32, true, 3309, CoreError::Length},
      {"ml-dsa key of 1951 bytes", 2, 1951, true, 3309, CoreError::Length},
      {"ml-dsa key with a 64-byte signature", 2, 1952, true, 64, CoreError::Length},
      {"ml-dsa signature of 3308 bytes", 2, 1952, true, 3308, CoreError::Length},
      {"algorithm 1 is never checked", 1, 31, true, 3, std::nullopt},
      {"algorithm 1 with a well-formed key", 1, 32, true, 64, std::nullopt},
      {"unknown algorithm", 7, 32, true, 64, std::nullopt},
  };
  for (const VerifyShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Algorithms other than 2 borrow the Ed25519 key. The rows for algorithms 1 and 7 with 32 and
    // 64 bytes thus hold a genuine key and signature, and only the algorithm number can make them
    // false.
    const fv::SuitePublicKey& source = c.key_algorithm == 2 ? ml_key : ed_key;
    fv::SuitePublicKey key =
        fv::make_suite_public_key(static_cast<SuiteAlgorithm>(c.key_algorithm),
                                  std::span<const std::uint8_t>(source.bytes.data(), c.key_len));
    if (!c.key_decodes) {
      // Only the bytes change; len stays 32, so the key passes the length check and fails at
      // decoding.
      key.bytes.fill(0);
      key.bytes[0] = 2;  // y = 2 has no x on the curve
    }
    auto real = fv::sign_with_suite(pair, SuiteAlgorithm::Ed25519, kMessage);
    ASSERT_TRUE(real.ok());
    fv::SuiteSignature signature = *real;
    // Only the stated length changes. The bytes remain an Ed25519 signature even in the ML-DSA
    // rows, which works because each of those is refused for a length before the contents count.
    signature.len = static_cast<std::uint16_t>(c.signature_len);

    auto result = fv::verify_with_suite(key, kMessage, signature);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.ok());
      EXPECT_FALSE(*result);
    }
  }
}

// Signing reports an error for an algorithm it does not implement, whereas verification answers
// false.
TEST_F(Suite, SigningWithAnUnimplementedAlgorithmIsCrypto) {
  const fv::HybridKeyPair pair = fresh_pair();
  for (std::uint8_t id : {1, 3, 255}) {
    auto signature = fv::sign_with_suite(pair, static_cast<SuiteAlgorithm>(id), kMessage);
    ASSERT_FALSE(signature.ok()) << int(id);
    EXPECT_EQ(signature.error(), CoreError::Crypto);
  }
}

struct AlteredCase {
  const char* name;
  bool alter_message;  // else the signature
  std::size_t position_from_end;
};

// The parameter picks the half under test; the restoring TearDown still comes from Suite.
class SuiteAltered : public Suite, public testing::WithParamInterface<SuiteAlgorithm> {};

TEST_P(SuiteAltered, SignatureVerifiesUntilOneByteChanges) {
  const SuiteAlgorithm algorithm = GetParam();
  const fv::HybridKeyPair pair = fresh_pair();
  // With no script installed the two pairs come from the system's source and differ. Under a
  // script that had run out, both would be made of 0x42 bytes and the wrong-key check would fail.
  const fv::HybridKeyPair other = fresh_pair();
  const fv::SuitePublicKey key = algorithm == SuiteAlgorithm::Ed25519
                                     ? fv::classical_public_key(pair)
                                     : fv::post_quantum_public_key(pair);
  const fv::SuitePublicKey other_key = algorithm == SuiteAlgorithm::Ed25519
                                           ? fv::classical_public_key(other)
                                           : fv::post_quantum_public_key(other);
  auto signature = fv::sign_with_suite(pair, algorithm, kMessage);
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(signature->algorithm, algorithm);

  auto good = fv::verify_with_suite(key, kMessage, *signature);
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(*good);
  auto wrong_key = fv::verify_with_suite(other_key, kMessage, *signature);
  ASSERT_TRUE(wrong_key.ok());
  EXPECT_FALSE(*wrong_key);

  // For the 10-byte message these are bytes 0, 5 and 9.
  const std::size_t message_positions[] = {0, kMessage.size() / 2, kMessage.size() - 1};
  for (std::size_t at : message_positions) {
    std::vector<std::uint8_t> altered = kMessage;
    altered[at] ^= 0x01;
    auto result = fv::verify_with_suite(key, altered, *signature);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(*result) << "message byte " << at;
  }
  // That is 0, 1, 32 and 63 for Ed25519, and 0, 1, 1654 and 3308 for ML-DSA-65.
  const std::size_t signature_positions[] = {0, 1, signature->len / 2u, signature->len - 1u};
  for (std::size_t at : signature_positions) {
    fv::SuiteSignature altered = *signature;
    // At byte 63 of an Ed25519 signature this sets the top bit of the scalar S and takes it out of
    // range. Even such a malformed value must come back as false, not as an error.
    altered.bytes[at] ^= 0x80;
    auto result = fv::verify_with_suite(key, kMessage, altered);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(*result) << "signature byte " << at;
  }
  // The signature's own algorithm byte is not consulted.
  fv::SuiteSignature relabelled = *signature;
  relabelled.algorithm = SuiteAlgorithm::ReservedClassical;
  auto relabelled_result = fv::verify_with_suite(key, kMessage, relabelled);
  ASSERT_TRUE(relabelled_result.ok());
  // Still true, because the key's algorithm decides which check runs.
  EXPECT_TRUE(*relabelled_result);
}

INSTANTIATE_TEST_SUITE_P(BothHalves, SuiteAltered,
                         testing::Values(SuiteAlgorithm::Ed25519, SuiteAlgorithm::MlDsa65),
                         [](const testing::TestParamInfo<SuiteAlgorithm>& info) {
                           // The text becomes part of the test name, where googletest accepts only
                           // letters, digits and underscores.
                           return info.param == SuiteAlgorithm::Ed25519 ? std::string("Ed25519")
                                                                        : std::string("MlDsa65");
                         });

// Needs the system's random source: with an exhausted script both ML-DSA signatures would draw the
// same 0x42 bytes and come out equal.
TEST_F(Suite, MlDsaSignaturesAreHedgedAndEd25519Deterministic) {
  const fv::HybridKeyPair pair = fresh_pair();
  const fv::SuitePublicKey ml_key = fv::post_quantum_public_key(pair);
  auto first = fv::sign_with_suite(pair, SuiteAlgorithm::MlDsa65, kMessage);
  auto second = fv::sign_with_suite(pair, SuiteAlgorithm::MlDsa65, kMessage);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->bytes, second->bytes);
  for (const fv::SuiteSignature* s : {&*first, &*second}) {
    auto result = fv::verify_with_suite(ml_key, kMessage, *s);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(*result);
  }

  auto ed_first = fv::sign_with_suite(pair, SuiteAlgorithm::Ed25519, kMessage);
  auto ed_second = fv::sign_with_suite(pair, SuiteAlgorithm::Ed25519, kMessage);
  ASSERT_TRUE(ed_first.ok() && ed_second.ok());
  // This compares the whole fixed buffers, so the unused bytes after the 64th must match as well.
  EXPECT_EQ(ed_first->bytes, ed_second->bytes);
  EXPECT_EQ(ed_first->len, 64u);
}

TEST_F(Suite, RandomSourceFailureIsCrypto) {
  // Draw 1 is the Ed25519 secret, draw 2 the ML-DSA seed.
  for (int failing_draw : {1, 2}) {
    // The empty script supplies 0x42 bytes until the failing draw. With 2, the Ed25519 secret is
    // drawn and the ML-DSA seed is refused, so a half-made pair must not be returned.
    ScriptedRandom::install({}, failing_draw);
    auto pair = fv::generate_hybrid_keypair();
    ASSERT_FALSE(pair.ok()) << failing_draw;
    EXPECT_EQ(pair.error(), CoreError::Crypto);
  }

  // The source left by the loop still fails from draw 2 on, so it has to be replaced before a pair
  // can be made.
  ScriptedRandom::install({});
  const fv::HybridKeyPair pair = fresh_pair();
  // Installed only after the pair exists. The draw count starts again, so draw 1 is now the rnd of
  // the ML-DSA signature.
  ScriptedRandom::install({}, 1);
  auto hedged = fv::sign_with_suite(pair, SuiteAlgorithm::MlDsa65, kMessage);
  ASSERT_FALSE(hedged.ok());
  EXPECT_EQ(hedged.error(), CoreError::Crypto);
  // Ed25519 needs no randomness to sign.
  EXPECT_TRUE(fv::sign_with_suite(pair, SuiteAlgorithm::Ed25519, kMessage).ok());
}

TEST_F(Suite, ContainersCopyTheirBytes) {
  // 2048 bytes fill the key buffer exactly, which makes index 2047 its last byte; the 2049 bytes
  // used further down are the first size that does not fit.
  const std::vector<std::uint8_t> key_bytes(2048, 0xAA);
  const fv::SuitePublicKey full = fv::make_suite_public_key(SuiteAlgorithm::MlDsa65, key_bytes);
  EXPECT_EQ(full.len, 2048u);
  EXPECT_EQ(full.bytes[2047], 0xAA);
  EXPECT_EQ(full.algorithm, SuiteAlgorithm::MlDsa65);

  const std::vector<std::uint8_t> short_bytes = {1, 2, 3};
  const fv::SuitePublicKey small = fv::make_suite_public_key(SuiteAlgorithm::Ed25519, short_bytes);
  EXPECT_EQ(small.len, 3u);
  EXPECT_EQ(small.bytes[2], 3);
  EXPECT_EQ(small.bytes[3], 0);

  // More than the buffer holds gives an empty container, not a truncated one.
  const fv::SuitePublicKey oversized_key =
      fv::make_suite_public_key(SuiteAlgorithm::Ed25519, std::vector<std::uint8_t>(2049, 1));
  EXPECT_EQ(oversized_key.len, 0u);
  EXPECT_EQ(oversized_key.bytes[0], 0);
}

TEST_F(Suite, MovedKeyPairLeavesNoSecretBehind) {
  fv::HybridKeyPair source = fresh_pair();
  // Taken before the move, because the source no longer holds the secret afterwards.
  const std::array<std::uint8_t, 32> secret = source.ed25519_secret;
  fv::HybridKeyPair moved = std::move(source);
  EXPECT_EQ(moved.ed25519_secret, secret);
  const std::array<std::uint8_t, 32> zero_secret{};
  EXPECT_EQ(source.ed25519_secret, zero_secret);  // NOLINT(bugprone-use-after-move)
  for (std::uint8_t b : source.mldsa_secret) ASSERT_EQ(b, 0);

  // Assignment hands the secret over the same way; a self-assignment keeps it.
  fv::HybridKeyPair assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.ed25519_secret, secret);
  EXPECT_EQ(moved.ed25519_secret, zero_secret);  // NOLINT(bugprone-use-after-move)
  for (std::uint8_t b : moved.mldsa_secret) ASSERT_EQ(b, 0);
  fv::HybridKeyPair& same = assigned;
  // A move that wiped its source without checking for self-assignment would leave zeros here.
  assigned = std::move(same);
  EXPECT_EQ(assigned.ed25519_secret, secret);
}

// A copy would be a second secret that nothing wipes.
static_assert(!std::is_copy_constructible_v<fv::HybridKeyPair> &&
              !std::is_copy_assignable_v<fv::HybridKeyPair>);
// The result wrapper must not make copying possible again, since generate_hybrid_keypair hands the
// pair out inside one.
static_assert(!std::is_copy_constructible_v<fv::Result<fv::HybridKeyPair, fv::CoreError>>);

}  // namespace
