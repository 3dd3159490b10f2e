/*
 * Turns one rotation's result into guard state and operator-visible lines while the caller holds
 * the lock. A failure is only told; a success also leaves a pending entry that the watcher's later
 * passes compare with the chain's reading.
 */
#include "src/watch/rotation_record.h"

#include <algorithm>

#include "src/base/clock.h"
#include "src/base/utf8.h"
#include "src/guardfiles/guard_files.h"

namespace fv {

void record_rotation_outcome(GuardLock& lock, std::string_view account,
                             const Result<RotationOutcome, std::string>& result) {
  GuardState& state = *lock;
  // Cleared before the result is looked at, so the early return on failure cannot leave it set.
  state.rotating.reset();
  const std::string name(account);
  if (!result.ok()) {
    append_alert_log(lock, "ROTATION FAILED @" + name + ": " + result.error());
    append_feed_event(lock, kFeedErr, "@" + name + " · rotation NOT sent — " + result.error());
    return;
  }
  const RotationOutcome& outcome = result.value();
  const std::uint64_t now = unix_time_now();
  (void)append_ledger_event(state.ledger, kLedgerRotationSent, now);
  (void)append_ledger_event(state.ledger, kLedgerRotationSealed, now);
  // An account no longer in the list gets no pending entry, yet the broadcast is still logged. The
  // time stored here starts the 600-second limit: a pass at 601 whole seconds without a match
  // drops the entry.
  if (WatchedAccount* watched = find_account(state, account)) {
    watched->pending = PendingRotation{outcome.trx_id, outcome.expected, ElapsedClock::now()};
  }
  append_alert_log(lock, "ROTATED @" + name + " trx=" + outcome.trx_id);
  append_feed_event(
      lock, kFeedSeal,
      "@" + name + " · ROTATION BROADCAST · trx " + first_chars(outcome.trx_id, 16) + "…");
  // Nine entries give six feed lines, two give two.
  const std::size_t removing = std::min(outcome.removing.size(), kBroadcastRemovingShown);
  for (std::size_t i = 0; i < removing; ++i) {
    append_feed_event(lock, kFeedSeal, "@" + name + " · " + outcome.removing[i]);
  }
  const std::size_t manual = std::min(outcome.manual.size(), kBroadcastManualShown);
  for (std::size_t i = 0; i < manual; ++i) {
    append_feed_event(
        lock, kFeedErr,
        "@" + name + " · not fixed by rotation, review manually: " + outcome.manual[i]);
  }
  // Ends wait_for_next_pass early, which then clears it.
  state.check_now = true;
}

}  // namespace fv
