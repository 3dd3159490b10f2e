#include "src/watch/watcher.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/clock.h"
#include "src/base/utf8.h"
#include "src/guard/rotation_settings.h"
#include "src/guardfiles/guard_files.h"
#include "src/platform/platform.h"
#include "src/watch/notification.h"

namespace fv {
namespace {

std::string at(const std::string& name) {
  return "@" + name + " · ";
}

// Undecided without a signer, and undecided while no owner check is wired in.
std::uint8_t enrolment_of(const RotationHooks& hooks, const GuardLock& lock,
                          const nlohmann::json& reply) {
  if (!lock->signer || !hooks.enrolment) return kEnrolledUnknown;
  return hooks.enrolment(lock, reply, *lock->signer);
}

// Still holding the lock; each rotation may release and retake it. False when the lock was
// found poisoned, in which case `lock` is empty.
bool run_auto_rotations(SharedGuard& guard, std::optional<GuardLock>& lock,
                        const WatcherContext& context, const std::vector<std::string>& queue) {
  for (const std::string& name : queue) {
    GuardState& state = **lock;
    std::string_view refusal;
    if (!state.signer || !signer_is_unattended(*state.signer)) {
      refusal = kAutoRotationNeedsUnattended;
    } else if (!context.hooks.auto_rotate) {
      refusal = kAutoRotationUnavailable;
    } else {
      if (!context.hooks.auto_rotate(guard, lock, context, name)) return false;
      continue;
    }
    append_feed_event(*lock, kFeedErr,
                      "@" + name + " · auto-rotation refused — " + std::string(refusal));
  }
  return true;
}

std::string join(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

// A reading against its baseline: first what lies beyond the limit (a baseline never does), then
// the differences in what could be read.
std::vector<std::string> changes_against(const Fingerprint& baseline,
                                         const AuthorityReading& reading) {
  std::vector<std::string> changes;
  for (const std::string& note : reading.beyond_limit) changes.push_back("+ " + note);
  for (std::string& line : diff_fingerprints(baseline, reading.lines)) {
    changes.push_back(std::move(line));
  }
  return changes;
}

// A reply the chain gave, fingerprinted as far as it can be checked.
void handle_fingerprint(GuardLock& lock, WatchedAccount& account, const nlohmann::json& reply,
                        AuthorityReading reading, std::uint64_t now, AccountStatus old,
                        const RotationHooks& hooks, std::vector<std::string>& auto_queue) {
  GuardState& state = *lock;
  const std::string& name = account.name;
  const Fingerprint& lines = reading.lines;
  const std::vector<std::string>& beyond = reading.beyond_limit;
  const bool beyond_told = !beyond.empty() && account.error == beyond.front();
  account.enrolled = enrolment_of(hooks, lock, reply);
  account.last_check = now;
  account.error.reset();
  account.current = lines;
  account.beyond_limit = beyond;

  if (account.pending) {
    if (account.pending->expected == lines && !beyond.empty()) {
      // On chain, but not sealed: a seal would vouch for what lies beyond the limit. The account
      // stays a takeover, without a new alert, until what is left is mended.
      const std::string trx_id = account.pending->trx_id;
      account.pending.reset();
      (void)append_ledger_event(state.ledger, kLedgerStateChange, now);
      append_alert_log(state, "ROTATION CONFIRMED @" + name + " trx=" + trx_id);
      append_feed_event(
          lock, kFeedErr,
          at(name) + "ROTATION CONFIRMED ON-CHAIN — not sealed as baseline: " + beyond.front());
      if (account.baseline) {
        account.changes = changes_against(*account.baseline, reading);
        account.status = AccountStatus::Takeover;
      } else {
        account.error = beyond.front();
        account.status = AccountStatus::Unguarded;
      }
      return;
    }
    if (account.pending->expected == lines) {
      const std::string trx_id = account.pending->trx_id;
      account.pending.reset();
      account.baseline = lines;
      account.changes.clear();
      account.status = AccountStatus::Clear;
      (void)append_ledger_event(state.ledger, kLedgerStateChange, now);
      save_guard_files(lock);
      append_alert_log(state, "ROTATION CONFIRMED @" + name + " trx=" + trx_id);
      append_feed_event(
          lock, kFeedSeal,
          at(name) + "ROTATION CONFIRMED ON-CHAIN — new authority sealed as baseline");
      return;
    }
    const std::uint64_t since = account.pending->since;
    if ((now > since ? now - since : 0) > kPendingRotationLimitSecs) {
      const std::string shown = first_chars(account.pending->trx_id, 16);
      account.pending.reset();
      append_feed_event(lock, kFeedErr,
                        at(name) + "rotation " + shown + "… not seen on-chain after 10 min");
    }
  }

  if (!account.baseline) {
    if (!beyond.empty()) {
      // Never sealed from a reading that cannot be checked in full: the chain answered, but
      // nothing is compared for this account until what lies beyond the limit is gone.
      account.error = beyond.front();
      account.status = AccountStatus::Unguarded;
      if (!beyond_told) {
        append_feed_event(lock, kFeedErr, at(name) + "baseline not sealed — " + beyond.front());
      }
      return;
    }
    const std::size_t count = lines.size();
    account.baseline = std::move(reading.lines);
    account.status = AccountStatus::Clear;
    save_guard_files(lock);
    if (account.baseline_lost) {
      // The sealed baseline went with a damaged file: this one is whatever the chain shows now.
      account.baseline_lost = false;
      append_feed_event(lock, kFeedErr,
                        at(name) + "baseline sealed afresh after a damaged baselines.json — " +
                            std::to_string(count) +
                            " authority entries recorded; check that this authority is yours");
      return;
    }
    append_feed_event(
        lock, kFeedSeal,
        at(name) + "baseline sealed — " + std::to_string(count) + " authority entries recorded");
    return;
  }

  std::vector<std::string> changes = changes_against(*account.baseline, reading);
  if (changes.empty()) {
    account.changes.clear();
    account.status = AccountStatus::Clear;
    if (old == AccountStatus::Takeover) {
      append_feed_event(lock, kFeedSeal, at(name) + "authority back to baseline");
      append_alert_log(state, "RESTORED @" + name);
      return;
    }
    if (old == AccountStatus::Unreachable) {
      append_feed_event(lock, kFeedSeal, at(name) + "chain reachable again");
    }
    append_feed_event(lock, kFeedWatch,
                      at(name) + "authority intact · " +
                          std::to_string(fingerprint_key_count(lines)) + " key(s) match baseline");
    return;
  }
  if (old == AccountStatus::Takeover && account.changes == changes) {
    return;  // the same takeover, already reported
  }

  account.changes = std::move(changes);
  account.status = AccountStatus::Takeover;
  saturating_increment(state.takeovers);
  (void)append_ledger_event(state.ledger, kLedgerTakeover, now);
  append_feed_event(lock, kFeedTamp,
                    at(name) + "AUTHORITY CHANGED — " + std::to_string(account.changes.size()) +
                        " change(s) vs baseline");
  const std::size_t shown = std::min(account.changes.size(), kTakeoverLinesShown);
  for (std::size_t i = 0; i < shown; ++i) {
    append_feed_event(lock, kFeedTamp, at(name) + account.changes[i]);
  }
  append_alert_log(state, "TAKEOVER @" + name + ": " + join(account.changes, " | "));
  show_desktop_notification(build_takeover_notification(name, account.changes));
  if (rotation_mode_of(lock, name) == RotationMode::Auto) auto_queue.push_back(name);
}

// True when the answer could be checked: found and fingerprinted, or found not to exist.
bool handle_answer(GuardLock& lock, WatchedAccount& account, AccountRead answer, std::uint64_t now,
                   const RotationHooks& hooks, std::vector<std::string>& auto_queue) {
  GuardState& state = *lock;
  const AccountStatus old = account.status;
  const std::string& name = account.name;
  if (std::holds_alternative<AccountNotFound>(answer)) {
    account.status = AccountStatus::NotFound;
    account.last_check = now;
    account.error = "account does not exist on this network";
    if (old != AccountStatus::NotFound) {
      append_feed_event(
          lock, kFeedErr,
          at(name) + "account does not exist on " + std::string(network_label(state.testnet)));
    }
    return true;
  }
  if (auto* unreachable = std::get_if<AccountUnreachable>(&answer)) {
    saturating_increment(state.rpc_errors);
    account.error = unreachable->message;
    if (account.status != AccountStatus::Takeover) account.status = AccountStatus::Unreachable;
    if (old != AccountStatus::Takeover && old != AccountStatus::Unreachable) {
      append_feed_event(lock, kFeedErr, at(name) + "chain unreachable — " + unreachable->message);
    }
    return false;
  }
  auto& found = std::get<AccountFound>(answer);
  state.endpoint = found.endpoint;
  auto reading = read_authority(found.reply);
  if (!reading.ok()) {
    saturating_increment(state.rpc_errors);
    account.error = reading.error();
    append_feed_event(lock, kFeedErr, at(name) + "unusable chain response — " + reading.error());
    return false;
  }
  handle_fingerprint(lock, account, found.reply, std::move(*reading), now, old, hooks, auto_queue);
  return true;
}

}  // namespace

std::optional<WatcherContext> start_watcher(SharedGuard& guard, RotationHooks hooks) {
  WatcherContext context;
  context.hooks = std::move(hooks);
  {
    auto lock = guard.lock();
    if (!lock) return std::nullopt;
    context.testnet = (*lock)->testnet;
    context.alert_log = data_file_path(**lock, "alerts.log");
  }
  context.endpoints = resolve_rpc_endpoints(network_of(context.testnet));
  return context;
}

std::optional<GuardLock> run_watcher_pass(SharedGuard& guard, WatcherContext& context) {
  std::vector<std::string> auto_queue;
  std::vector<std::string> names;
  {
    auto lock = guard.lock();
    if (!lock) return std::nullopt;
    for (const auto& account : (*lock)->accounts) names.push_back(account.name);
  }
  bool all_answered = !names.empty();

  for (const std::string& name : names) {
    AccountRead answer = read_account(context.agent, context.endpoints, context.start_offset, name);
    auto lock = guard.lock();
    if (!lock) return std::nullopt;
    const bool unreachable = std::holds_alternative<AccountUnreachable>(answer);
    if (unreachable) {
      all_answered = false;
      saturating_increment(context.start_offset);
    }
    GuardState& state = **lock;
    WatchedAccount* account = find_account(state, name);
    if (account == nullptr) continue;  // removed while it was being read
    saturating_increment(state.checks);
    const bool checked = handle_answer(*lock, *account, std::move(answer), unix_time_now(),
                                       context.hooks, auto_queue);
    if (!checked && !unreachable) {
      // A reply that cannot be checked ({}, [], no permissions) checks nothing: the watcher must
      // not look live on it, and the next pass asks another endpoint first.
      all_answered = false;
      saturating_increment(context.start_offset);
    }
  }

  auto lock = guard.lock();
  if (!lock) return std::nullopt;
  GuardState& state = **lock;
  if (all_answered) state.last_good_pass = unix_time_now();
  const Posture posture = compute_posture(state);
  if (posture != state.posture) {
    state.posture = posture;
    (void)append_ledger_event(state.ledger, kLedgerStateChange, unix_time_now());
    append_feed_event(*lock, kFeedSeal, "posture → " + std::string(posture_name(posture)));
  }
  if (!run_auto_rotations(guard, lock, context, auto_queue)) return std::nullopt;
  return lock;
}

bool wait_for_next_pass(GuardLock& lock) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t interval = std::max(lock->interval_secs, kMinIntervalSecs);
  const auto start = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
  const auto deadline = interval > static_cast<std::uint64_t>(room)
                            ? start
                            : start + std::chrono::seconds(static_cast<std::int64_t>(interval));
  for (;;) {
    if (lock->check_now) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (!lock.wait_for(deadline - now)) return false;
  }
  lock->check_now = false;
  return true;
}

void report_watcher_stopped(SharedGuard& guard, std::string_view why,
                            const std::optional<std::filesystem::path>& alert_log) noexcept {
  try {
    const std::string reason = sanitize_text(why, kStopReasonChars);
    const DesktopNotification notification = make_desktop_notification(
        "Ferrovantis: the watcher stopped",
        reason + ". No account is watched until Ferrovantis is started again.");
    auto lock = guard.lock();
    if (!lock) {
      // The console can only answer "state unavailable": the log and the notification are all
      // that can say why.
      if (alert_log) append_alert_log_at(*alert_log, "WATCHER STOPPED: " + reason);
      show_desktop_notification(notification);
      return;
    }
    GuardState& state = **lock;
    state.watcher_stopped = true;
    append_feed_event(*lock, kFeedErr,
                      "watcher stopped — " + reason +
                          "; no account is watched until Ferrovantis is started again");
    append_alert_log(state, "WATCHER STOPPED: " + reason);
    show_desktop_notification(notification);
    const Posture posture = compute_posture(state);
    if (posture != state.posture) {
      state.posture = posture;
      (void)append_ledger_event(state.ledger, kLedgerStateChange, unix_time_now());
      append_feed_event(*lock, kFeedSeal, "posture → " + std::string(posture_name(posture)));
    }
  } catch (...) {
    // A failure while telling it has poisoned the lock, which the console shows.
  }
}

void run_watcher(std::shared_ptr<SharedGuard> guard, RotationHooks hooks) {
  std::optional<std::filesystem::path> alert_log;
  try {
    auto context = start_watcher(*guard, std::move(hooks));
    if (context) {
      alert_log = context->alert_log;
      for (;;) {
        auto lock = run_watcher_pass(*guard, *context);
        if (!lock || !wait_for_next_pass(*lock)) break;
      }
    }
  } catch (const std::exception& e) {
    report_watcher_stopped(*guard, e.what(), alert_log);
    return;
  } catch (...) {
    report_watcher_stopped(*guard, "unknown failure", alert_log);
    return;
  }
  report_watcher_stopped(*guard, kStateLeftUnusable, alert_log);
}

}  // namespace fv
