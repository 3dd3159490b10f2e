// The console's YubiKey routes and the start-up signer probe.
#pragma once

#include <cstdint>

#include "core/src/result.h"
#include "src/guard/guard_state.h"
#include "src/main/console_server.h"
#include "src/yubikey/signer_info.h"
#include "src/yubikey/yubikey_error.h"

namespace fv {

// POST /yubikey/setup: creates the signer key on the device (fields "policy" and "mgmt").
bool handle_yubikey_setup(int connection, const HttpRequest& request,
                          const ConsoleContext& context);
// POST /yubikey/refresh: re-reads the signer and replaces the guard state's record.
bool handle_yubikey_refresh(int connection, const HttpRequest& request,
                            const ConsoleContext& context);

// Start-up: records the probe's outcome in the state and the feed.
void record_signer_probe(GuardLock& lock, std::uint8_t slot,
                         const Result<SignerInfo, YubiKeyError>& probe);

}  // namespace fv
