// The post-quantum self-test: a hybrid-signed rotation statement, made and checked end to end.
#pragma once

#include <cstdint>
#include <span>

#include "core/src/core_error.h"
#include "core/src/result.h"
#include "core/src/rotation/rotation_statement.h"
#include "core/src/suite/suite.h"

namespace fv {

// A second key's signature over a statement's signed bytes.
struct RotationApproval {
  SuitePublicKey key;
  SuiteSignature signature;
};

struct SignedRotation {
  RotationStatement statement;
  std::uint8_t approvals = 0;   // approvals that verified, saturating; not signed
  SuiteSignature classical;     // algorithm 0
  SuiteSignature post_quantum;  // algorithm 2
};

// How many approvals verify over the statement (saturating at 255). Any verification error is
// returned as is; a signed form over 64 bytes is Capacity.
Result<std::uint8_t, CoreError> count_verified_approvals(
    const RotationStatement& statement, std::span<const RotationApproval> approvals);

// Both halves must carry the expected algorithms (else AlgorithmMismatch, before any
// verification) and both must verify (else VerifyFailed); a verification error is returned as is.
Result<void, CoreError> check_hybrid_rotation(const SignedRotation& rotation,
                                              const SuitePublicKey& classical_key,
                                              const SuitePublicKey& post_quantum_key);

// Fresh keys, an approved statement, a hybrid signature and its check. Prints nothing, touches no
// shared state; needs well over 100 KB of stack.
bool run_pq_selftest();

}  // namespace fv
