/*
 * Replaces what the guard state holds about the signer with the result of one probe.
 */
#include "src/guard/signer_probe.h"

namespace fv {

void apply_signer_probe(GuardLock& lock, const Result<SignerInfo, YubiKeyError>& probe) {
  GuardState& state = *lock;
  if (probe) {
    state.signer = probe.value();
    state.signer_error.reset();
    state.signer_empty = false;
  } else {
    state.signer.reset();
    state.signer_error = yubikey_error_text(probe.error());
    state.signer_empty = probe.error().kind == YubiKeyErrorKind::SlotEmpty;
  }
  // Comes last, so that the posture is computed from the fields just set.
  state.posture = compute_posture(state);
}

}  // namespace fv
