#include "src/watch/rotation_hooks.h"

#include "src/watch/watcher.h"

namespace fv {

std::uint8_t enrolment_of(const nlohmann::json& /*reply*/,
                          const std::optional<SignerInfo>& signer) {
  if (!signer) return kEnrolledUnknown;
  // The owner check belongs to the rotation module; until it is wired in, the answer stays
  // undecided rather than guessed.
  return kEnrolledUnknown;
}

bool run_auto_rotations(SharedGuard& /*guard*/, std::optional<GuardLock>& lock,
                        const WatcherContext& /*context*/, const std::vector<std::string>& queue) {
  for (const std::string& name : queue) {
    GuardState& state = **lock;
    std::string refusal;
    if (!state.signer || !signer_is_unattended(*state.signer)) {
      refusal = kAutoRotationNeedsUnattended;
    } else {
      // The may-rotate decision, the signed transaction and the recording of its outcome come
      // from the rotation module; until it is wired in, nothing is sent and the operator is told.
      refusal = "automatic rotation is not available in this build";
    }
    append_feed_event(state, kFeedErr, "@" + name + " · auto-rotation refused — " + refusal);
  }
  return true;
}

}  // namespace fv
