/*
 * Holds the decision on whether an account may rotate and the change of the settings that decision
 * reads. Both functions work on the guard state behind a lock the caller already holds, and they
 * test everything before they write. An allowed rotation sets `state.rotating`, which blocks
 * further ones and is not cleared here, so the caller must carry the rotation through to its
 * recorded outcome. A settings change is kept in memory only if it could also be saved.
 */
#include "src/rotate/rotation_gate.h"

#include <algorithm>
#include <optional>

#include "src/guard/rotation_settings.h"
#include "src/guardfiles/guard_files.h"

namespace fv {
namespace {

constexpr std::string_view kNeedBackup =
    "add at least one backup key first — a rotation needs somewhere safe to rotate to";

std::string at_name(std::string_view account) {
  std::string out = "@";
  out.append(account);
  return out;
}

}  // namespace

Result<RotationGrant, std::string> begin_rotation(GuardLock& lock, std::string_view account,
                                                  bool automatic) {
  GuardState& state = *lock;
  // One mark serves the whole guard, so a rotation of one account also holds back the others.
  if (state.rotating) {
    return fail("a rotation of @" + *state.rotating + " is already in progress");
  }
  const WatchedAccount* watched = find_account(state, account);
  if (watched == nullptr) return fail(at_name(account) + " is not guarded");
  if (watched->status != AccountStatus::Takeover) {
    return fail(at_name(account) +
                " has no detected takeover — Ferrovantis only rotates in response to one");
  }
  // The takeover status can outlast the broadcast; without this test a second transaction could be
  // sent before the first is seen on chain.
  if (watched->pending) {
    return fail("a rotation of " + at_name(account) +
                " was already broadcast — waiting to see it on-chain");
  }
  const auto settings = state.rotation_settings.find(account);
  // An account with no stored settings is treated as Alert, so rotation has to be switched on
  // explicitly.
  if (settings == state.rotation_settings.end() || settings->second.mode == RotationMode::Alert) {
    return fail(at_name(account) +
                " is set to Alert only — switch it to One-tap in its settings to allow rotation");
  }
  // Only the unattended path is stopped here. An account in Auto mode passes for both an automatic
  // and an operator's request.
  if (settings->second.mode == RotationMode::OneTap && automatic) {
    return fail(std::string("one-tap accounts are never rotated automatically"));
  }
  if (settings->second.backups.empty()) {
    return fail(at_name(account) + " has no backup key configured");
  }
  if (!state.signer) {
    return fail(std::string("no YubiKey signer — plug in your YubiKey and press Re-read YubiKey"));
  }
  if (state.posture != Posture::HotArmed) {
    return fail("posture is " + std::string(posture_name(state.posture)) +
                " — rotation needs a read YubiKey and a live watcher");
  }

  // The first write to the state, placed after the last refusal so that a refused request leaves
  // no mark behind.
  state.rotating = std::string(account);
  append_feed_event(lock, kFeedSeal,
                    at_name(account) + " · rotation started" + (automatic ? " (auto)" : "") +
                        " — sign on the YubiKey");
  // The grant owns copies of the backups and the baseline, so it stays usable once the lock is
  // released and the state changes.
  return RotationGrant{settings->second.backups, watched->baseline};
}

Result<void, std::string> change_rotation_settings(GuardLock& lock, std::string_view account,
                                                   std::string_view mode_field,
                                                   std::string_view backups_field) {
  GuardState& state = *lock;
  if (find_account(state, account) == nullptr) return fail(at_name(account) + " is not guarded");
  const auto mode = parse_rotation_mode(mode_field);
  if (!mode) return fail(std::string("mode must be alert, one_tap or auto"));
  auto backups = parse_backup_keys(backups_field);
  if (!backups.ok()) return fail(backups.error());

  // Without a signer in the state the overlap cannot be seen here; plan_rotation tests it again
  // against the key that will sign.
  if (state.signer &&
      std::find(backups->begin(), backups->end(), state.signer->key) != backups->end()) {
    return fail(
        std::string("a backup key must be different from the YubiKey that signs the rotation"));
  }
  // Alert may be stored with no backups, as it never leads to a rotation.
  if (*mode != RotationMode::Alert && backups->empty()) return fail(std::string(kNeedBackup));
  if (*mode == RotationMode::Auto) {
    if (!state.signer) {
      return fail(
          std::string("Auto needs the YubiKey plugged in so its slot policy can be checked"));
    }
    // Auto runs with nobody present to enter a PIN or touch the key, so the slot's own policy must
    // allow signing without either.
    if (!signer_is_unattended(*state.signer)) {
      return fail("Auto is refused: your YubiKey slot requires PIN " +
                  pin_policy_name(state.signer->pin_policy) + " / touch " +
                  touch_policy_name(state.signer->touch_policy) +
                  ", so it cannot sign unattended. Use One-tap — it is the safer setting.");
    }
  }

  // Counted now because the list is moved into the settings below, while the log lines still need
  // its size.
  const std::size_t count = backups->size();
  const std::string key(account);
  const auto found = state.rotation_settings.find(key);
  std::optional<RotationSettings> before;
  if (found != state.rotation_settings.end()) before = found->second;
  state.rotation_settings.insert_or_assign(key, RotationSettings{std::move(*backups), *mode});
  // The save is given only the lock, so the new entry has to be in the state beforehand. If saving
  // fails, the earlier entry is put back, or the new one erased when there was none, which keeps
  // memory in step with what was last saved.
  if (auto saved = save_guard_change(lock); !saved) {
    if (before) {
      state.rotation_settings.insert_or_assign(key, std::move(*before));
    } else {
      state.rotation_settings.erase(key);
    }
    return report_change_not_saved(lock, "@" + key + " keeps its earlier rotation settings",
                                   saved.error());
  }
  const std::string mode_text = rotation_mode_name(*mode);
  // Logged and fed only after the save, so neither reports a setting that was rolled back.
  append_alert_log(lock,
                   "SETTINGS @" + key + " mode=" + mode_text + " backups=" + std::to_string(count));
  append_feed_event(lock, kFeedSeal,
                    "@" + key + " · rotation set to " + mode_text + " · " + std::to_string(count) +
                        " backup key(s)");
  return {};
}

}  // namespace fv
