/*
 * Exercises the hybrid self-test and the two checks behind it: verifying a rotation signed with
 * both Ed25519 and ML-DSA-65, and counting Ed25519 approvals of a statement. The self-test is run
 * with its random draws failing one at a time. For the other two, keys are generated, a statement
 * is encoded and its bytes are signed, then altered inputs are checked for the exact error or
 * count they give. The tables therefore also fix which inputs are errors and which merely fail to
 * count.
 */
#include "core/src/selftest/pq_selftest.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/suite_test_support.h"

namespace {

using fv::CoreError;
using fv::SuiteAlgorithm;
using fv::testsupport::ScriptedRandom;

class PqSelftest : public fv::testsupport::WithScriptedRandom {};

TEST_F(PqSelftest, PassesEveryRunWithFreshKeys) {
  for (int run = 0; run < 3; ++run) EXPECT_TRUE(fv::run_pq_selftest()) << run;
}

TEST_F(PqSelftest, FailingRandomSourceFailsTheTest) {
  // Draws in order: A's Ed25519 secret, A's ML-DSA seed, B's secret, B's seed, the hedged rnd.
  for (int failing_draw = 1; failing_draw <= 5; ++failing_draw) {
    // Makes the draw with this number fail. The draw count afterwards equals that number, so the
    // self-test stops at the first failure and asks for nothing more.
    ScriptedRandom::install({}, failing_draw);
    EXPECT_FALSE(fv::run_pq_selftest()) << "draw " << failing_draw;
    EXPECT_EQ(ScriptedRandom::draws, failing_draw);
  }
  // A sixth draw is set to fail but is never reached, which shows that five is the full number of
  // draws.
  ScriptedRandom::install({}, 6);
  EXPECT_TRUE(fv::run_pq_selftest());
  EXPECT_EQ(ScriptedRandom::draws, 5);
}

// A signed rotation built the way the self-test builds it, to be altered case by case.
class HybridCheck : public fv::testsupport::WithScriptedRandom {
 protected:
  void SetUp() override {
    auto signer = fv::generate_hybrid_keypair();
    ASSERT_TRUE(signer.ok());
    const std::string name = "selftest.fv";
    auto account = fv::make_account_id(std::vector<std::uint8_t>(name.begin(), name.end()));
    ASSERT_TRUE(account.ok());
    rotation_.statement = fv::RotationStatement{8, *account, 2, 2};
    fv::RotationStatementBuffer buffer;
    auto len = fv::encode_rotation_statement(rotation_.statement, buffer);
    ASSERT_TRUE(len.ok());
    // Only the first len bytes of the buffer are the statement, and both algorithms sign exactly
    // these bytes.
    const std::span<const std::uint8_t> message(buffer.data(), *len);
    auto classical = fv::sign_with_suite(*signer, SuiteAlgorithm::Ed25519, message);
    auto post_quantum = fv::sign_with_suite(*signer, SuiteAlgorithm::MlDsa65, message);
    ASSERT_TRUE(classical.ok() && post_quantum.ok());
    // Not part of the encoded statement, so no signature covers it; a case below sets it to 0 and
    // still passes.
    rotation_.approvals = 1;
    rotation_.classical = *classical;
    rotation_.post_quantum = *post_quantum;
    classical_key_ = fv::classical_public_key(*signer);
    post_quantum_key_ = fv::post_quantum_public_key(*signer);
  }

  // The honest originals. Each case alters copies of these, so one alteration cannot leak into the
  // next.
  fv::SignedRotation rotation_;
  fv::SuitePublicKey classical_key_;
  fv::SuitePublicKey post_quantum_key_;
};

struct AlterCase {
  const char* name;
  // Edits the copies in place; a case leaves alone what it does not mean to test.
  std::function<void(fv::SignedRotation&, fv::SuitePublicKey& classical,
                     fv::SuitePublicKey& post_quantum)>
      alter;
  std::optional<CoreError> error;  // nullopt: the check passes
};

TEST_F(HybridCheck, AlteredRotationsFailWithTheirKind) {
  using R = fv::SignedRotation;
  using K = fv::SuitePublicKey;
  // Each row changes the honest rotation and names the one error expected. Where a row breaks more
  // than one rule, it also fixes which check comes first.
  const AlterCase cases[] = {
      {"honest", [](R&, K&, K&) {}, std::nullopt},
      {"approval count is not signed", [](R& r, K&, K&) { r.approvals = 0; }, std::nullopt},
      {"classical signature labelled ML-DSA",
       [](R& r, K&, K&) { r.classical.algorithm = SuiteAlgorithm::MlDsa65; },
       CoreError::AlgorithmMismatch},
      {"post-quantum key labelled Ed25519",
       [](R&, K&, K& pq) { pq.algorithm = SuiteAlgorithm::Ed25519; }, CoreError::AlgorithmMismatch},
      {"classical key labelled ML-DSA", [](R&, K& c, K&) { c.algorithm = SuiteAlgorithm::MlDsa65; },
       CoreError::AlgorithmMismatch},
      {"post-quantum signature labelled Ed25519",
       [](R& r, K&, K&) { r.post_quantum.algorithm = SuiteAlgorithm::Ed25519; },
       CoreError::AlgorithmMismatch},
      {"halves swapped",
       [](R& r, K& c, K& pq) {
         // After the swap each key still agrees with its signature, but both pairs sit in the
         // wrong slot. Comparing a key only with its own signature would miss this.
         std::swap(c, pq);
         std::swap(r.classical, r.post_quantum);
       },
       CoreError::AlgorithmMismatch},
      {"mismatch is found before any length",
       [](R& r, K&, K&) {
         // The length of 1 is wrong for both signatures as well, so a length check made before the
         // label check would report Length instead.
         r.classical.algorithm = SuiteAlgorithm::MlDsa65;
         r.classical.len = 1;
         r.post_quantum.len = 1;
       },
       CoreError::AlgorithmMismatch},
      {"reserved classical id on both classical parts",
       [](R& r, K& c, K&) {
         // Key and signature carry the same label here, so this is not a mismatch; the reserved
         // algorithm is refused as a failed verification.
         c.algorithm = SuiteAlgorithm::ReservedClassical;
         r.classical.algorithm = SuiteAlgorithm::ReservedClassical;
       },
       CoreError::VerifyFailed},
      {"post-quantum signature changed in one byte",
       [](R& r, K&, K&) { r.post_quantum.bytes[1000] ^= 0x01; }, CoreError::VerifyFailed},
      {"classical signature changed in one byte",
       [](R& r, K&, K&) { r.classical.bytes[5] ^= 0x01; }, CoreError::VerifyFailed},
      {"statement counter changed", [](R& r, K&, K&) { r.statement.counter = 9; },
       CoreError::VerifyFailed},
      {"statement parameter changed", [](R& r, K&, K&) { r.statement.second_param = 3; },
       CoreError::VerifyFailed},
      {"post-quantum signature one byte short", [](R& r, K&, K&) { r.post_quantum.len = 3308; },
       CoreError::Length},
      {"classical signature one byte long", [](R& r, K&, K&) { r.classical.len = 65; },
       CoreError::Length},
      {"post-quantum key one byte short", [](R&, K&, K& pq) { pq.len = 1951; }, CoreError::Length},
      {"classical key does not decode",
       [](R&, K& c, K&) {
         // The bytes read as the little-endian coordinate 2, which does not decode to a curve
         // point. The length is right, so the result is Crypto, not Length or VerifyFailed.
         c.bytes.fill(0);
         c.bytes[0] = 2;
       },
       CoreError::Crypto},
      {"account longer than its buffer", [](R& r, K&, K&) { r.statement.account.len = 25; },
       CoreError::Length},
  };
  for (const AlterCase& c : cases) {
    SCOPED_TRACE(c.name);
    fv::SignedRotation rotation = rotation_;
    fv::SuitePublicKey classical_key = classical_key_;
    fv::SuitePublicKey post_quantum_key = post_quantum_key_;
    c.alter(rotation, classical_key, post_quantum_key);
    auto result = fv::check_hybrid_rotation(rotation, classical_key, post_quantum_key);
    if (c.error) {
      // Fatal, because reading the error of a successful result on the next line would make no
      // sense.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.ok());
    }
  }
}

class Approvals : public fv::testsupport::WithScriptedRandom {};

TEST_F(Approvals, CountsOnlyApprovalsThatVerify) {
  auto approver = fv::generate_hybrid_keypair();
  auto stranger = fv::generate_hybrid_keypair();
  ASSERT_TRUE(approver.ok() && stranger.ok());
  const std::string name = "selftest.fv";
  auto account = fv::make_account_id(std::vector<std::uint8_t>(name.begin(), name.end()));
  ASSERT_TRUE(account.ok());
  const fv::RotationStatement statement{8, *account, 2, 2};
  fv::RotationStatementBuffer buffer;
  auto len = fv::encode_rotation_statement(statement, buffer);
  ASSERT_TRUE(len.ok());
  auto signature = fv::sign_with_suite(*approver, SuiteAlgorithm::Ed25519,
                                       std::span<const std::uint8_t>(buffer.data(), *len));
  ASSERT_TRUE(signature.ok());

  // The key and the signature belong together, so this approval counts.
  const fv::RotationApproval honest{fv::classical_public_key(*approver), *signature};
  // The approver's valid signature listed under the stranger's key. It is well formed, so it adds
  // nothing to the count but is no error.
  const fv::RotationApproval wrong_key{fv::classical_public_key(*stranger), *signature};
  fv::RotationApproval short_key = honest;
  // One byte short of an Ed25519 key. Unlike a signature that does not verify, a malformed key is
  // an error for the whole count.
  short_key.key.len = 31;

  struct Case {
    const char* name;
    std::vector<fv::RotationApproval> approvals;
    std::optional<CoreError> error;
    // Compared only when no error is expected.
    std::uint8_t count;
  };
  // The error row puts the malformed approval after an honest one, so a count already begun is
  // dropped. In the last row 300 valid approvals give 255, the largest value of the 8-bit count,
  // where wrapping would give 44.
  const Case cases[] = {
      {"one honest approval", {honest}, std::nullopt, 1},
      {"approval listed with another key", {wrong_key}, std::nullopt, 0},
      {"one of each", {wrong_key, honest}, std::nullopt, 1},
      {"none", {}, std::nullopt, 0},
      {"an error anywhere fails the seal", {honest, short_key}, CoreError::Length, 0},
      {"count saturates", std::vector<fv::RotationApproval>(300, honest), std::nullopt, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = fv::count_verified_approvals(statement, c.approvals);
    if (c.error) {
      ASSERT_FALSE(count.ok());
      EXPECT_EQ(count.error(), *c.error);
    } else {
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, c.count);
    }
  }
}

}  // namespace
