/*
 * Checks rotation statements at run time: approvals are counted and a hybrid signature pair is
 * verified, each over bytes freshly encoded from the statement rather than bytes supplied by the
 * caller. The self-test drives both with keys it generates: an approver signs first, and the
 * resulting count goes into the signed rotation, which then has to pass the hybrid check. Errors
 * travel up as results until the self-test, which reduces them to false.
 */
#include "core/src/selftest/pq_selftest.h"

#include <array>

namespace fv {
namespace {

constexpr std::uint8_t kSelftestAccount[] = {'s', 'e', 'l', 'f', 't', 'e', 's', 't', '.', 'f', 'v'};
constexpr std::uint64_t kSelftestCounter = 8;
constexpr std::uint8_t kSelftestParam = 2;

// Algorithm values below 2 count as classical, so 0 passes and 2, the post-quantum half, does not.
bool is_classical(SuiteAlgorithm algorithm) {
  return static_cast<std::uint8_t>(algorithm) < 2;
}

// The signed bytes of a statement, or Capacity if they would not fit.
Result<std::size_t, CoreError> encode_signed_bytes(const RotationStatement& statement,
                                                   RotationStatementBuffer& buffer) {
  auto len = encode_rotation_statement(statement, buffer);
  if (!len) return fail(len.error());
  if (*len > kRotationStatementCapacity) return fail(CoreError::Capacity);
  return *len;
}

}  // namespace

Result<std::uint8_t, CoreError> count_verified_approvals(
    const RotationStatement& statement, std::span<const RotationApproval> approvals) {
  RotationStatementBuffer buffer;
  auto len = encode_signed_bytes(statement, buffer);
  if (!len) return fail(len.error());
  const std::span<const std::uint8_t> message(buffer.data(), *len);

  std::uint8_t verified = 0;
  for (const RotationApproval& approval : approvals) {
    auto result = verify_with_suite(approval.key, message, approval.signature);
    // An error stops the count, whereas a signature that is merely wrong is left out and the loop
    // goes on.
    if (!result) return fail(result.error());
    // Without the cap a 256th valid approval would wrap the count to 0, which the self-test reads
    // as no approval.
    if (*result && verified < 255) ++verified;
  }
  return verified;
}

Result<void, CoreError> check_hybrid_rotation(const SignedRotation& rotation,
                                              const SuitePublicKey& classical_key,
                                              const SuitePublicKey& post_quantum_key) {
  RotationStatementBuffer buffer;
  auto len = encode_signed_bytes(rotation.statement, buffer);
  if (!len) return fail(len.error());
  const std::span<const std::uint8_t> message(buffer.data(), *len);

  // Two classical keys would otherwise pass as a hybrid pair; each signature must also name the
  // same algorithm as its key.
  if (!is_classical(classical_key.algorithm) || is_classical(post_quantum_key.algorithm) ||
      rotation.classical.algorithm != classical_key.algorithm ||
      rotation.post_quantum.algorithm != post_quantum_key.algorithm) {
    return fail(CoreError::AlgorithmMismatch);
  }

  auto classical_ok = verify_with_suite(classical_key, message, rotation.classical);
  if (!classical_ok) return fail(classical_ok.error());
  // Runs even when the classical signature was wrong, so an error here takes precedence over
  // VerifyFailed.
  auto post_quantum_ok = verify_with_suite(post_quantum_key, message, rotation.post_quantum);
  if (!post_quantum_ok) return fail(post_quantum_ok.error());

  if (!*classical_ok || !*post_quantum_ok) return fail(CoreError::VerifyFailed);
  return {};
}

bool run_pq_selftest() {
  auto signer = generate_hybrid_keypair();
  if (!signer) return false;

  auto account = make_account_id(kSelftestAccount);
  if (!account) return false;
  RotationStatement statement;
  statement.counter = kSelftestCounter;
  statement.account = *account;
  statement.first_param = kSelftestParam;
  statement.second_param = kSelftestParam;
  RotationStatementBuffer buffer;
  // With the 11-byte account this gives 18 + 11 + 2 + 8 = 39 signed bytes.
  auto len = encode_signed_bytes(statement, buffer);
  if (!len) return false;
  const std::span<const std::uint8_t> message(buffer.data(), *len);

  auto approver = generate_hybrid_keypair();
  if (!approver) return false;
  auto approval_signature = sign_with_suite(*approver, SuiteAlgorithm::Ed25519, message);
  if (!approval_signature) return false;
  const std::array<RotationApproval, 1> approvals = {
      RotationApproval{classical_public_key(*approver), *approval_signature}};

  auto verified_approvals = count_verified_approvals(statement, approvals);
  // A wrong signature comes back as a successful result holding 0, so both conditions must be
  // tested.
  if (!verified_approvals || *verified_approvals == 0) return false;

  auto classical = sign_with_suite(*signer, SuiteAlgorithm::Ed25519, message);
  if (!classical) return false;
  auto post_quantum = sign_with_suite(*signer, SuiteAlgorithm::MlDsa65, message);
  if (!post_quantum) return false;
  const SignedRotation rotation{statement, *verified_approvals, *classical, *post_quantum};

  return check_hybrid_rotation(rotation, classical_public_key(*signer),
                               post_quantum_public_key(*signer))
      .ok();
}

}  // namespace fv
