/*
 * Connects the watcher to the rotation code through two callbacks: one answers whether a signer is
 * enrolled on owner, the other rotates an account without an operator. The automatic path passes
 * the same gate as any rotation, lets go of the lock while it signs and sends, then takes it again
 * to record the result.
 */
#include "src/rotate/watcher_hooks.h"

#include <utility>

#include "src/rotate/execute_rotation.h"
#include "src/rotate/owner_check.h"
#include "src/rotate/rotation_gate.h"
#include "src/watch/rotation_record.h"

namespace fv {
namespace {

std::uint8_t owner_enrolment(const GuardLock&, const nlohmann::json& reply,
                             const SignerInfo& signer) {
  return check_signer_on_owner(reply, signer.key).ok() ? kEnrolledYes : kEnrolledNo;
}

// The watcher's own road: the gate, the rotation with the lock released, then the outcome.
bool rotate_automatically(SharedGuard& guard, std::optional<GuardLock>& lock,
                          const WatcherContext& context, const std::string& account) {
  GuardState& state = **lock;
  // Read while the lock is held: `state` must not be used once the lock has been reset.
  const std::uint8_t slot = state.slot;
  auto grant = begin_rotation(*lock, account, true);
  if (!grant) {
    append_feed_event(*lock, kFeedErr,
                      "@" + account + " · auto-rotation refused — " + grant.error());
    return true;
  }
  RotationRequest request;
  request.endpoints = context.endpoints;
  request.account = account;
  request.backups = std::move(grant->backups);
  request.baseline = std::move(grant->baseline);
  request.testnet = context.testnet;
  request.slot = slot;

  // Signing and the chain calls can block for long, so other users of the guard must not wait on
  // them. The request holds its own data for that time.
  lock.reset();
  const Result<RotationOutcome, std::string> result = execute_rotation(request);
  auto again = guard.lock();
  // The lock could not be retaken: `lock` stays empty and false tells the caller not to use it.
  if (!again) return false;
  lock.emplace(std::move(*again));
  // Success and failure are both recorded, as the gate has already marked the account as rotating.
  record_rotation_outcome(*lock, account, result);
  return true;
}

}  // namespace

RotationHooks watcher_rotation_hooks() {
  RotationHooks hooks;
  hooks.enrolment = owner_enrolment;
  hooks.auto_rotate = rotate_automatically;
  return hooks;
}

}  // namespace fv
