// Storing what the YubiKey said about the signer in the guard state.
#pragma once

#include "core/src/result.h"
#include "src/guard/guard_state.h"
#include "src/yubikey/signer_info.h"
#include "src/yubikey/yubikey_error.h"

namespace fv {

// A fresh signer probe: the signer with no error, or no signer with the error's text and
// whether the slot was empty; then the posture this supports. The caller writes its own feed
// line.
void apply_signer_probe(GuardLock& lock, const Result<SignerInfo, YubiKeyError>& probe);

}  // namespace fv
