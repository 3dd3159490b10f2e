// Where a watcher pass meets the key-rotation module: the enrolment answer and the automatic
// rotations of accounts whose takeover this pass raised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/watch/shared_guard.h"
#include "src/yubikey/signer_info.h"

namespace fv {

struct WatcherContext;

inline constexpr std::string_view kAutoRotationNeedsUnattended =
    "Auto rotation needs an unattended YubiKey slot — not rotating";

// The account's enrolment after a usable reply: undecided without a signer.
std::uint8_t enrolment_of(const nlohmann::json& reply, const std::optional<SignerInfo>& signer);

// Runs with the lock held and may release and retake it around a rotation. False when the lock
// was found poisoned, in which case `lock` is empty.
bool run_auto_rotations(SharedGuard& guard, std::optional<GuardLock>& lock,
                        const WatcherContext& context, const std::vector<std::string>& queue);

}  // namespace fv
