#include "src/watch/watcher.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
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

// Undecided without a signer, without a reply read whole, and while no owner check is wired in.
std::uint8_t enrolment_of(const RotationHooks& hooks, const GuardLock& lock,
                          const nlohmann::json* reply) {
  if (!lock->signer || !hooks.enrolment || reply == nullptr) return kEnrolledUnknown;
  return hooks.enrolment(lock, *reply, *lock->signer);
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

// A reply too large to read: nothing of it can be checked, and only the cap is told.
AuthorityReading unread_reading() {
  return AuthorityReading{{}, {std::string(kReplyTooLarge)}};
}

// "+ owner · linked …", "− active · linked …": a change of what an action may be signed with,
// which anyone holding the account can add by the dozen.
bool is_linked_action_change(std::string_view change) {
  const std::string_view separator = " \xC2\xB7 ";  // " · "
  const std::size_t pos = change.find(separator);
  return pos != std::string_view::npos &&
         change.substr(pos + separator.size()).starts_with("linked ");
}

// A reading against its baseline, ordered for a feed that shows only the first lines: keys,
// accounts, waits and thresholds first, then what lies beyond the limits (a baseline never
// does), then linked actions, so padding never pushes a key change out of sight. A reading of
// nothing tells only its note, not the loss of every baseline line.
std::vector<std::string> changes_against(const Fingerprint& baseline,
                                         const AuthorityReading& reading) {
  std::vector<std::string> changes;
  std::vector<std::string> linked;
  if (!reading.lines.empty()) {
    for (std::string& line : diff_fingerprints(baseline, reading.lines)) {
      (is_linked_action_change(line) ? linked : changes).push_back(std::move(line));
    }
  }
  for (const std::string& note : reading.beyond_limit) changes.push_back("+ " + note);
  for (std::string& line : linked) changes.push_back(std::move(line));
  return changes;
}

// A reply the chain gave, fingerprinted as far as it can be checked; `reply` is null when it was
// too large to read at all.
void handle_fingerprint(GuardLock& lock, WatchedAccount& account, const nlohmann::json* reply,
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
      append_alert_log(lock, "ROTATION CONFIRMED @" + name + " trx=" + trx_id);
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
      // Told before the new baseline is saved: a crash in between must not leave a new seal
      // that no line explains.
      append_alert_log(lock, "ROTATION CONFIRMED @" + name + " trx=" + trx_id);
      append_feed_event(
          lock, kFeedSeal,
          at(name) + "ROTATION CONFIRMED ON-CHAIN — new authority sealed as baseline");
      save_guard_files(lock);
      return;
    }
    if (whole_seconds_between(account.pending->since, ElapsedClock::now()) >
        kPendingRotationLimitSecs) {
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
    if (account.baseline_lost || account.seal_unsaved) {
      // The sealed baseline went with a damaged file, or never reached it: this one is whatever
      // the chain shows now, and it must stay in sight until the operator has checked it. Told
      // before the save that drops the mark, so that a crash in between leaves the mark or the
      // told seal, never a quiet one.
      const bool damaged = account.baseline_lost;
      account.baseline_lost = false;
      account.seal_unsaved = false;
      append_feed_event(lock, kFeedErr,
                        at(name) + "baseline sealed afresh after " +
                            (damaged ? "a damaged baselines.json" : "a seal that was never saved") +
                            " — " + std::to_string(count) +
                            " authority entries recorded; check that this authority is yours");
      // Started before its line is written. While lines wait for the alert log this one waits
      // too, and the notification must not say that the log lists it.
      show_desktop_notification(build_sealed_afresh_notification(
          name, count,
          damaged ? "Its baseline was lost with a damaged baselines.json"
                  : "Its last seal was never saved before Ferrovantis stopped",
          !alert_lines_wait(state)));
      append_alert_log(lock, "SEALED AFRESH @" + name + ": " +
                                 (damaged ? "baseline lost with a damaged baselines.json"
                                          : "its last seal was never saved") +
                                 ", sealed from the chain as it is now; check that this "
                                 "authority is yours: " +
                                 join(*account.baseline, " | "));
      save_guard_files(lock);
      note_seal_not_saved(lock, account);
      return;
    }
    append_feed_event(
        lock, kFeedSeal,
        at(name) + "baseline sealed — " + std::to_string(count) + " authority entries recorded");
    save_guard_files(lock);
    note_seal_not_saved(lock, account);
    return;
  }

  std::vector<std::string> changes = changes_against(*account.baseline, reading);
  if (changes.empty()) {
    account.changes.clear();
    account.status = AccountStatus::Clear;
    if (old == AccountStatus::Takeover) {
      append_feed_event(lock, kFeedSeal, at(name) + "authority back to baseline");
      append_alert_log(lock, "RESTORED @" + name);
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
  append_alert_log(lock, "TAKEOVER @" + name + ": " + join(account.changes, " | "));
  show_desktop_notification(
      build_takeover_notification(name, account.changes, !alert_lines_wait(state)));
  if (rotation_mode_of(lock, name) == RotationMode::Auto) auto_queue.push_back(name);
}

// Puts the endpoint behind the others, whose order stays as it was.
void put_behind(std::vector<std::size_t>& order, std::size_t index) {
  const auto it = std::find(order.begin(), order.end(), index);
  if (it != order.end()) std::rotate(it, it + 1, order.end());
}

// Whether an endpoint served the read so badly that the rest of the pass should ask the others
// first: it failed, answered from behind the chain or slowly, or said what the read did not end
// with (a not-found vote beside a reply, a cut reply beside a whole one).
bool goes_behind(const EndpointTry& attempt, const AccountRead& read) {
  if (attempt.took > kSlowAnswer) return true;
  switch (attempt.outcome) {
    case EndpointOutcome::Answered:
      return false;
    case EndpointOutcome::NotFound:
      return !std::holds_alternative<AccountNotFound>(read);
    case EndpointOutcome::TooLarge:
      return !std::holds_alternative<AccountTooLarge>(read);
    case EndpointOutcome::Stale:
    case EndpointOutcome::Failed:
      return true;
  }
  return true;
}

// No endpoint gave a usable answer: a takeover stays one, and an outage is told once.
void mark_unreachable(GuardLock& lock, WatchedAccount& account, const std::string& message) {
  const AccountStatus old = account.status;
  account.error = message;
  if (old != AccountStatus::Takeover) account.status = AccountStatus::Unreachable;
  if (old != AccountStatus::Takeover && old != AccountStatus::Unreachable) {
    append_feed_event(lock, kFeedErr, at(account.name) + "chain unreachable — " + message);
  }
}

// True when the answer could be checked: found and fingerprinted, or found not to exist without
// a baseline to compare.
bool handle_answer(GuardLock& lock, WatchedAccount& account, AccountRead answer, std::uint64_t now,
                   const RotationHooks& hooks, std::vector<std::string>& auto_queue) {
  GuardState& state = *lock;
  const AccountStatus old = account.status;
  const std::string& name = account.name;
  if (std::holds_alternative<AccountNotFound>(answer)) {
    account.last_check = now;
    if (account.baseline) {
      // An account cannot be deleted: a sealed one that reads as unknown is a chain or endpoints
      // not to be trusted, and nothing is compared for it. A takeover stays open.
      const bool told = old == AccountStatus::NotFound ||
                        (old == AccountStatus::Takeover && account.error == kUnknownSealedAccount);
      if (old != AccountStatus::Takeover) account.status = AccountStatus::NotFound;
      account.error = std::string(kUnknownSealedAccount);
      if (!told) {
        const std::string_view network = network_label(state.testnet);
        append_feed_event(lock, kFeedErr,
                          at(name) + "sealed, but " + std::string(network) +
                              " says it does not exist — its authority is not compared");
        append_alert_log(lock, "UNKNOWN ON CHAIN @" + name + ": sealed, but " +
                                   std::string(network) +
                                   " says it does not exist; its authority is not compared");
        show_desktop_notification(build_unknown_account_notification(name, network));
      }
      return false;
    }
    account.status = AccountStatus::NotFound;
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
    mark_unreachable(lock, account, unreachable->message);
    return false;
  }
  if (auto* too_large = std::get_if<AccountTooLarge>(&answer)) {
    // The chain answered, with more than can be checked: read as an account past a limit is.
    state.endpoint = too_large->endpoint;
    handle_fingerprint(lock, account, nullptr, unread_reading(), now, old, hooks, auto_queue);
    return true;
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
  handle_fingerprint(lock, account, &found.reply, std::move(*reading), now, old, hooks, auto_queue);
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
    // Alert-log lines and guard files that could not be written are tried again at every pass
    // until they are, the lines first: they tell what the files' next save makes unseen.
    append_waiting_alert_lines(*lock);
    if (!(*lock)->files.unsaved.empty()) save_guard_files(*lock);
    for (const auto& account : (*lock)->accounts) names.push_back(account.name);
  }
  bool all_answered = !names.empty();
  std::erase_if(context.head_blocks, [&](const auto& entry) {
    return std::find(names.begin(), names.end(), entry.first) == names.end();
  });
  const auto first = std::find(names.begin(), names.end(), context.first_account);
  if (first != names.end()) std::rotate(names.begin(), first, names.end());
  // The operator's order of preference, at the start of every pass.
  ReadPlan plan;
  for (std::size_t i = 0; i < context.endpoints.size(); ++i) plan.order.push_back(i);
  // Set once no endpoint responded at all: why the rest of the pass is not read.
  std::optional<std::string> not_read_because;

  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (not_read_because) {
      auto lock = guard.lock();
      if (!lock) return std::nullopt;
      WatchedAccount* account = find_account(**lock, name);
      if (account == nullptr) continue;
      // An account never read since start-up is not called unreachable on another's behalf:
      // the chain may only be late. It stays pending, and the next pass starts with it.
      if (account->status != AccountStatus::Pending) {
        mark_unreachable(*lock, *account, *not_read_because);
      }
      continue;
    }
    const auto known_head = context.head_blocks.find(name);
    plan.min_head_block = known_head == context.head_blocks.end() ? 0 : known_head->second;
    AccountReadReport report = read_account_in_order(context.agent, context.endpoints, plan, name);
    AccountRead& answer = report.read;
    // An endpoint that served this read badly is asked after the others for the rest of the
    // pass, so it costs one time-out or one slow answer a pass, not one per account.
    for (const EndpointTry& attempt : report.tries) {
      if (goes_behind(attempt, answer)) put_behind(plan.order, attempt.index);
    }
    // The head block of a reply to be compared; 0 tells nothing.
    const auto* found = std::get_if<AccountFound>(&answer);
    const std::uint64_t head = found ? reply_head_block(found->reply).value_or(0) : 0;
    auto lock = guard.lock();
    if (!lock) return std::nullopt;
    const bool unreachable = std::holds_alternative<AccountUnreachable>(answer);
    if (unreachable) {
      all_answered = false;
      const auto& failure = std::get<AccountUnreachable>(answer);
      if (failure.no_response) {
        not_read_because =
            failure.message + " (not read this pass: no endpoint answered for @" + name + ")";
        context.first_account = names[(i + 1) % names.size()];
      }
    }
    GuardState& state = **lock;
    WatchedAccount* account = find_account(state, name);
    if (account == nullptr) continue;  // removed while it was being read
    saturating_increment(state.checks);
    const bool checked = handle_answer(*lock, *account, std::move(answer), unix_time_now(),
                                       context.hooks, auto_queue);
    if (!checked && !unreachable) {
      // A reply that cannot be checked ({}, [], no permissions) checks nothing: the watcher must
      // not look live on it, and the rest of the pass asks another endpoint first. A sealed
      // account the chain calls unknown is not compared either; its endpoints did answer.
      all_answered = false;
      if (!report.tries.empty() && report.tries.back().outcome == EndpointOutcome::Answered) {
        put_behind(plan.order, report.tries.back().index);
      }
    }
    if (checked && head > 0) {
      std::uint64_t& highest = context.head_blocks[name];
      highest = std::max(highest, head);
    }
  }

  auto lock = guard.lock();
  if (!lock) return std::nullopt;
  GuardState& state = **lock;
  if (all_answered) state.last_good_pass = ElapsedClock::now();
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
  // The condition variable may time its wait on another clock: the time left is always taken
  // again on this one.
  using Clock = UptimeClock;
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
    append_alert_log(*lock, "WATCHER STOPPED: " + reason);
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
