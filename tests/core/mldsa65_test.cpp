/*
 * Checks ML-DSA-65 in two ways: against recorded JSON vectors, and by the properties of signatures
 * made during the run. The vector tests load a list of cases, turn the hex fields into bytes and
 * compare whole outputs, so one wrong byte fails. The property tests share a key pair made from a
 * fixed seed before the first of them runs. Seeds and signing randomness are fill bytes, never
 * real random draws, so a failure repeats on the next run.
 */
#include "core/src/suite/mldsa65.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace m = fv::mldsa65;
using Bytes = std::vector<std::uint8_t>;
using fv::test::from_hex;
using nlohmann::json;

// The "cases" array of a vector file; an empty array (and a test failure) if it cannot be read.
json load_cases(const std::string& name) {
  const std::string path = std::string(FV_SOURCE_DIR) + "/tests/core/vectors/mldsa65/" + name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Passing false for exceptions makes a bad document come back as a discarded value instead of
  // throwing. A file that cannot be opened leaves the text empty, which is discarded the same way,
  // so one check covers both.
  json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("cases") ||
      !doc["cases"].is_array()) {
    ADD_FAILURE() << "cannot read " << path;
    return json::array();
  }
  return doc["cases"];
}

// Decodes one hex field. A missing field is recorded as a failure but does not stop the test, so
// callers that need a fixed size must assert it on the returned bytes.
Bytes field(const json& c, const char* key) {
  // The contains check has to come first, because indexing a const json object with a missing key
  // is undefined.
  if (!c.contains(key) || !c[key].is_string()) {
    ADD_FAILURE() << "case lacks " << key;
    return {};
  }
  return from_hex(c[key].get<std::string>());
}

struct KeyPair {
  std::array<std::uint8_t, m::kPublicKeyBytes> pk{};
  std::array<std::uint8_t, m::kSecretKeyBytes> sk{};
};

// Uses EXPECT rather than ASSERT because a fatal assertion can only be used in a function that
// returns void.
KeyPair keygen_from(std::uint8_t fill) {
  std::array<std::uint8_t, m::kSeedBytes> seed;
  seed.fill(fill);
  KeyPair kp;
  EXPECT_TRUE(m::keygen_internal(seed, kp.pk, kp.sk));
  return kp;
}

using Signature = std::array<std::uint8_t, m::kSignatureBytes>;

TEST(MlDsa65Vectors, KeyGenMatchesEveryCase) {
  const json cases = load_cases("keygen.json");
  // The count is pinned because load_cases returns an empty array on failure, and a shortened file
  // would otherwise drop cases without notice.
  EXPECT_EQ(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE("tcId " + c.value("tcId", json()).dump());
    const Bytes seed = field(c, "seed");
    // Must hold before the span below is built: a fixed-extent span over a buffer of another size
    // is undefined behaviour.
    ASSERT_EQ(seed.size(), m::kSeedBytes);
    KeyPair kp;
    ASSERT_TRUE(m::keygen_internal(
        std::span<const std::uint8_t, m::kSeedBytes>(seed.data(), m::kSeedBytes), kp.pk, kp.sk));
    EXPECT_EQ(Bytes(kp.pk.begin(), kp.pk.end()), field(c, "pk"));
    EXPECT_EQ(Bytes(kp.sk.begin(), kp.sk.end()), field(c, "sk"));
  }
}

TEST(MlDsa65Vectors, SignMatchesEveryCase) {
  const json cases = load_cases("sign.json");
  EXPECT_EQ(cases.size(), 18u);
  for (const auto& c : cases) {
    SCOPED_TRACE("id " + c.value("id", std::string()));
    std::array<std::uint8_t, m::kSecretKeyBytes> sk{};
    // A case gives either a seed, which is expanded into the secret key here, or the whole secret
    // key.
    if (c.value("keyFormat", std::string()) == "seed") {
      const Bytes seed = field(c, "seed");
      ASSERT_EQ(seed.size(), m::kSeedBytes);
      std::array<std::uint8_t, m::kPublicKeyBytes> pk;
      ASSERT_TRUE(m::keygen_internal(
          std::span<const std::uint8_t, m::kSeedBytes>(seed.data(), m::kSeedBytes), pk, sk));
    } else {
      const Bytes given = field(c, "sk");
      ASSERT_EQ(given.size(), m::kSecretKeyBytes);
      std::copy(given.begin(), given.end(), sk.begin());
    }
    const Bytes rnd = field(c, "rnd");
    ASSERT_EQ(rnd.size(), m::kRndBytes);
    const std::span<const std::uint8_t, m::kRndBytes> rnd_span(rnd.data(), m::kRndBytes);
    // Deterministic signing is ordinary signing with an all-zero rnd, so this checks that the
    // vector itself is consistent.
    if (c.value("deterministic", false)) {
      EXPECT_EQ(rnd, Bytes(m::kRndBytes, 0));
    }
    const Bytes message = field(c, "message");
    Signature sig;
    bool ok = false;
    // The internal interface signs the message bytes as given, while the external one also takes a
    // context. A pre-hashed case would stop the test at the assertion below.
    if (c.value("interface", std::string()) == "internal") {
      ok = m::sign_internal(sk, message, rnd_span, sig);
    } else {
      ASSERT_EQ(c.value("preHash", std::string()), "pure");
      ok = m::sign(sk, message, field(c, "context"), rnd_span, sig);
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(Bytes(sig.begin(), sig.end()), field(c, "signature"));
  }
}

TEST(MlDsa65Vectors, VerifyGivesEveryExpectedResult) {
  const json cases = load_cases("verify.json");
  EXPECT_EQ(cases.size(), 15u);
  for (const auto& c : cases) {
    SCOPED_TRACE("tcId " + c.value("tcId", json()).dump() + " " + c.value("reason", ""));
    const Bytes pk = field(c, "pk");
    ASSERT_EQ(pk.size(), m::kPublicKeyBytes);
    ASSERT_TRUE(c.contains("testPassed") && c["testPassed"].is_boolean());
    // Only the public key has a fixed extent. The signature goes in at whatever length the case
    // gives, since a wrong length is an ordinary verification failure.
    const bool got =
        m::verify(std::span<const std::uint8_t, m::kPublicKeyBytes>(pk.data(), pk.size()),
                  field(c, "message"), field(c, "context"), field(c, "signature"));
    EXPECT_EQ(got, c["testPassed"].get<bool>());
  }
}

class MlDsa65 : public ::testing::Test {
 protected:
  // Made once for the whole suite and shared by its tests, so no test may change it.
  static void SetUpTestSuite() { pair_ = new KeyPair(keygen_from(0x5a)); }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }

  // The fill byte stands in for the signing randomness: the same message, context and fill give
  // the same signature again.
  static Signature sign_or_fail(const Bytes& message, const Bytes& context, std::uint8_t rnd_fill) {
    std::array<std::uint8_t, m::kRndBytes> rnd;
    rnd.fill(rnd_fill);
    Signature sig{};
    EXPECT_TRUE(m::sign(pair_->sk, message, context, rnd, sig));
    return sig;
  }

  static inline KeyPair* pair_ = nullptr;
  const Bytes message_ = {'r', 'o', 't', 'a', 't', 'e'};
};

TEST_F(MlDsa65, EmptyContextRoundTrip) {
  const Signature sig = sign_or_fail(message_, {}, 0);
  EXPECT_TRUE(m::verify(pair_->pk, message_, {}, sig));
  // An empty message is valid input too, here together with an empty context.
  EXPECT_TRUE(m::verify(pair_->pk, {}, {}, sign_or_fail({}, {}, 1)));
}

TEST_F(MlDsa65, ExternalSignIsInternalSignOfFormattedMessage) {
  const Bytes context = {'c', 't', 'x'};
  const Signature sig = sign_or_fail(message_, context, 7);
  // The external form puts a zero byte and the context length before the context and the message.
  // For "ctx" and "rotate" that is 00 03, then 63 74 78, then the six message bytes, 11 bytes in
  // all.
  Bytes formatted = {0x00, static_cast<std::uint8_t>(context.size())};
  formatted.insert(formatted.end(), context.begin(), context.end());
  formatted.insert(formatted.end(), message_.begin(), message_.end());
  std::array<std::uint8_t, m::kRndBytes> rnd;
  rnd.fill(7);
  Signature internal{};
  ASSERT_TRUE(m::sign_internal(pair_->sk, formatted, rnd, internal));
  EXPECT_EQ(sig, internal);
  EXPECT_TRUE(m::verify_internal(pair_->pk, formatted, sig));
  // verify_internal adds no prefix of its own, so the bare message does not match what was signed.
  EXPECT_FALSE(m::verify_internal(pair_->pk, message_, sig));
}

TEST_F(MlDsa65, ContextLengthLimit) {
  // The context length is encoded in one byte, so 255 is the longest that fits.
  const Bytes longest(255, 0xc7);
  const Signature sig = sign_or_fail(message_, longest, 2);
  EXPECT_TRUE(m::verify(pair_->pk, message_, longest, sig));

  const Bytes too_long(256, 0xc7);
  std::array<std::uint8_t, m::kRndBytes> rnd{};
  Signature refused;
  // Filled with a nonzero pattern so that the comparison with an all-zero signature shows that a
  // refused sign clears its output.
  refused.fill(0xee);
  EXPECT_FALSE(m::sign(pair_->sk, message_, too_long, rnd, refused));
  EXPECT_EQ(refused, Signature{});
  EXPECT_FALSE(m::verify(pair_->pk, message_, too_long, sig));
}

TEST_F(MlDsa65, SignatureIsBoundToItsContext) {
  const Bytes context = {'a'};
  const Signature sig = sign_or_fail(message_, context, 3);
  EXPECT_TRUE(m::verify(pair_->pk, message_, context, sig));
  EXPECT_FALSE(m::verify(pair_->pk, message_, {}, sig));
  EXPECT_FALSE(m::verify(pair_->pk, message_, Bytes{'b'}, sig));
}

TEST_F(MlDsa65, WrongLengthSignaturesFail) {
  const Signature sig = sign_or_fail(message_, {}, 4);
  Bytes longer(sig.begin(), sig.end());
  // The extra byte follows a complete valid signature, so only the length can be the reason for
  // refusal.
  longer.push_back(0);
  for (const std::size_t len : {std::size_t{0}, std::size_t{64}, m::kSignatureBytes - 1}) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(m::verify(pair_->pk, message_, {}, std::span(sig.data(), len)));
  }
  EXPECT_FALSE(m::verify(pair_->pk, message_, {}, longer));
}

TEST_F(MlDsa65, OneBitChangesFail) {
  const Signature sig = sign_or_fail(message_, {}, 5);
  ASSERT_TRUE(m::verify(pair_->pk, message_, {}, sig));
  for (std::size_t bit = 0; bit < message_.size() * 8; ++bit) {
    Bytes changed = message_;
    // Flips one bit: bit 13 is byte 1 with mask 0x20.
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(m::verify(pair_->pk, changed, {}, sig)) << "message bit " << bit;
  }
  // Every bit of c~, then a spread over z and the hints, with the edges of each part.
  std::vector<std::size_t> bits;
  for (std::size_t b = 0; b < 48 * 8; ++b) bits.push_back(b);
  // The step of 61 is odd, so the samples move through all eight bit positions: 384 is bit 0 of
  // its byte, 445 is bit 5, 506 is bit 2.
  for (std::size_t b = 48 * 8; b < m::kSignatureBytes * 8; b += 61) bits.push_back(b);
  // z runs from byte 48 to 3247, the 55 hint positions from 3248 to 3302, and the six hint
  // counters from 3303 to 3308. The first and last bit of each edge byte are flipped.
  for (const std::size_t byte : {48u, 3247u, 3248u, 3302u, 3303u, 3308u}) {
    bits.push_back(byte * 8);
    bits.push_back(byte * 8 + 7);
  }
  for (const std::size_t bit : bits) {
    Signature changed = sig;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(m::verify(pair_->pk, message_, {}, changed)) << "signature bit " << bit;
  }
}

TEST_F(MlDsa65, OtherKeyFails) {
  const KeyPair other = keygen_from(0x17);
  EXPECT_NE(other.pk, pair_->pk);
  EXPECT_FALSE(m::verify(other.pk, message_, {}, sign_or_fail(message_, {}, 6)));
}

TEST_F(MlDsa65, HedgedSignaturesDifferAndBothVerify) {
  const Signature a = sign_or_fail(message_, {}, 8);
  const Signature b = sign_or_fail(message_, {}, 9);
  EXPECT_NE(a, b);
  EXPECT_TRUE(m::verify(pair_->pk, message_, {}, a));
  EXPECT_TRUE(m::verify(pair_->pk, message_, {}, b));
  // Signing again with the first fill shows that the difference above comes from rnd alone.
  EXPECT_EQ(sign_or_fail(message_, {}, 8), a);
}

TEST(MlDsa65Keys, KeyGenIsDeterministicInTheSeed) {
  const KeyPair a = keygen_from(1);
  const KeyPair b = keygen_from(1);
  const KeyPair c = keygen_from(2);
  EXPECT_EQ(a.pk, b.pk);
  EXPECT_EQ(a.sk, b.sk);
  EXPECT_NE(a.pk, c.pk);
  // The secret key starts with rho, the public key's first 32 bytes.
  EXPECT_TRUE(std::equal(a.pk.begin(), a.pk.begin() + 32, a.sk.begin()));
}

}  // namespace
