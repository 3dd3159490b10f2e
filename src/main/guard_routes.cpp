/*
 * Turns the guard state into the console's JSON report and applies the operator's changes to it.
 * Nothing here takes a lock: the caller holds the GuardLock through which the state is read and
 * changed, for the whole call. Adding, removing and accepting share one order: check the request,
 * change the state in memory, save it, and put the earlier state back when the save fails, so that
 * memory and the guard files stay in step. The feed hears of a success only after the save. The
 * report reads the same state and changes none of it.
 */
#include "src/main/guard_routes.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/hex.h"
#include "core/src/ledger/ledger.h"
#include "src/antelope/account_read.h"
#include "src/antelope/public_key.h"
#include "src/base/clock.h"
#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/guard/fingerprint.h"
#include "src/guard/rotation_settings.h"
#include "src/guardfiles/guard_files.h"

namespace fv {
namespace {

// Echoes the field as it was given, so a request for "bob" yields "@bob is not guarded" and one
// for "@bob" yields "@@bob is not guarded".
std::string not_guarded(std::string_view field) {
  std::string message = "@";
  message.append(field).append(" is not guarded");
  return message;
}

// Null when no signer has been read. The slot comes from the guard state, the other values from
// the signer itself.
nlohmann::json signer_json(const GuardState& state) {
  if (!state.signer) return nullptr;
  const SignerInfo& signer = *state.signer;
  nlohmann::json object = nlohmann::json::object();
  object["key"] = format_public_key(signer.key);
  object["pin"] = pin_policy_name(signer.pin_policy);
  object["slot"] = format_hex_byte(state.slot);
  object["touch"] = touch_policy_name(signer.touch_policy);
  object["unattended"] = signer_is_unattended(signer);
  return object;
}

// Takes the lock rather than the state because rotation_mode_of asks for it. Values that are not
// known yet are written as null instead of being left out, so the set of keys is the same for
// every account.
nlohmann::json account_json(const GuardLock& lock, const WatchedAccount& account) {
  const GuardState& state = *lock;
  const auto settings = state.rotation_settings.find(account.name);
  const bool has_settings = settings != state.rotation_settings.end();
  const RotationMode mode = rotation_mode_of(lock, account.name);

  // Stays an empty array both for an account without a settings entry and for one whose entry
  // lists no backup key.
  nlohmann::json backups = nlohmann::json::array();
  if (has_settings) {
    for (const PublicKey& key : settings->second.backups) backups.push_back(format_public_key(key));
  }
  // has_settings must come before the look into settings->second: without an entry the iterator is
  // the map's end and must not be dereferenced. This value only informs the page. handle_rotate
  // does not read it but asks begin_rotation, after computing the posture afresh.
  const bool can_rotate = account.status == AccountStatus::Takeover && !account.pending &&
                          mode != RotationMode::Alert && has_settings &&
                          !settings->second.backups.empty() && state.signer.has_value() &&
                          state.posture == Posture::HotArmed;

  nlohmann::json object = nlohmann::json::object();
  object["backups"] = std::move(backups);
  object["can_rotate"] = can_rotate;
  // The minimum keeps the end iterator below inside the list. With 25 changes the report carries
  // the first 20 lines and a change_count of 25; with 3 it carries all 3.
  const std::size_t shown = std::min(account.changes.size(), kStateChangeLines);
  object["change_count"] = account.changes.size();
  object["changes"] = std::vector<std::string>(account.changes.begin(),
                                               account.changes.begin() + static_cast<long>(shown));
  // Three outcomes, not two: a value that is neither the yes nor the no constant becomes null, so
  // the page can tell "not known" from "not enrolled".
  if (account.enrolled == kEnrolledYes) {
    object["enrolled"] = true;
  } else if (account.enrolled == kEnrolledNo) {
    object["enrolled"] = false;
  } else {
    object["enrolled"] = nullptr;
  }
  object["error"] = account.error ? nlohmann::json(*account.error) : nlohmann::json(nullptr);
  object["has_baseline"] = account.baseline.has_value();
  object["keys"] = account.current ? nlohmann::json(fingerprint_key_count(*account.current))
                                   : nlohmann::json(nullptr);
  object["last_check"] =
      account.last_check ? nlohmann::json(*account.last_check) : nlohmann::json(nullptr);
  object["mode"] = rotation_mode_name(mode);
  object["name"] = account.name;
  object["pending_trx"] =
      account.pending ? nlohmann::json(account.pending->trx_id) : nlohmann::json(nullptr);
  object["rotating"] = state.rotating.has_value() && *state.rotating == account.name;
  object["status"] = account_status_name(account.status);
  return object;
}

}  // namespace

// Judges the state at the moment the caller passes in, so the report can use one time for this
// figure and for detector_live.
std::uint64_t threat_pressure(const GuardState& state, ElapsedClock::time_point now) {
  const auto& accounts = state.accounts;
  const bool any_takeover = std::any_of(accounts.begin(), accounts.end(), [](const auto& a) {
    return a.status == AccountStatus::Takeover;
  });
  if (any_takeover) return 100;
  // Also protects the division below, which would otherwise divide by zero.
  if (accounts.empty()) return 0;
  const auto unsettled =
      static_cast<std::uint64_t>(std::count_if(accounts.begin(), accounts.end(), [](const auto& a) {
        // An account the chain does not know counts only when it has a baseline, that is, when
        // there is an earlier accepted state it has gone missing from. A name that never had a
        // baseline adds no pressure through NotFound.
        return a.status == AccountStatus::Pending || a.status == AccountStatus::Unreachable ||
               a.status == AccountStatus::Unguarded ||
               (a.status == AccountStatus::NotFound && a.baseline);
      }));
  // Multiplied before dividing, as integer division of the share alone would give 0. One unsettled
  // account of three gives 60 * 1 / 3 = 20, and all three give 60. A quiet watcher then lifts the
  // 20 to 40 but leaves the 60 as it is.
  std::uint64_t pressure = 60 * unsettled / accounts.size();
  // Late passes only: a guard that answers on time but compares nothing has not gone quiet.
  if (state.last_good_pass && watcher_is_quiet_at(state, now))
    pressure = std::max<std::uint64_t>(pressure, 40);
  return std::min<std::uint64_t>(pressure, 99);
}

// Builds one object under the caller's lock, so the accounts, counts, feed and ledger in a report
// belong to the same moment. The JSON library sorts the keys of an object, which is why
// "autostart" cannot simply be set like the others: it would land behind "accounts" and not at the
// end.
std::string state_report_json(const GuardLock& lock, bool pq_hybrid, bool autostart) {
  const GuardState& state = *lock;
  const ElapsedClock::time_point now = ElapsedClock::now();
  nlohmann::json report = nlohmann::json::object();

  nlohmann::json accounts = nlohmann::json::array();
  // Counts the accounts in takeover right now; "takeovers" below is the counter kept in the state
  // and need not match it.
  std::uint64_t live_threats = 0;
  for (const WatchedAccount& account : state.accounts) {
    accounts.push_back(account_json(lock, account));
    if (account.status == AccountStatus::Takeover) ++live_threats;
  }
  report["accounts"] = std::move(accounts);
  report["counts"] = {{"accounts", state.accounts.size()},
                      {"checks", state.checks},
                      {"live_threats", live_threats},
                      {"rpc_errors", state.rpc_errors},
                      {"takeovers", state.takeovers}};
  report["detector_live"] = watcher_is_live_at(state, now);
  report["endpoint"] = state.endpoint;
  nlohmann::json feed = nlohmann::json::array();
  write_feed_json(state.feed, feed);
  report["feed"] = std::move(feed);
  report["interval"] = state.interval_secs;
  nlohmann::json ledger = nlohmann::json::object();
  ledger["head"] = ledger_head_text(state.ledger);
  // Checked anew for every report, not read from a stored flag.
  ledger["ok"] = check_ledger(state.ledger);
  report["ledger"] = std::move(ledger);
  // Uses the posture as last stored; it is not recomputed for the report.
  report["may_rotate"] = state.posture == Posture::HotArmed;
  report["network"] = state.testnet ? "testnet" : "mainnet";
  report["network_label"] = network_label(state.testnet);
  report["posture"] = posture_name(state.posture);
  report["pq_hybrid"] = pq_hybrid;
  report["pressure"] = threat_pressure(state, now);
  report["signer"] = signer_json(state);
  report["signer_attested"] = state.signer.has_value();
  report["signer_empty"] = state.signer_empty;
  report["signer_error"] =
      state.signer_error ? nlohmann::json(*state.signer_error) : nlohmann::json(nullptr);
  nlohmann::json unsaved = nlohmann::json::array();
  for (const auto& [file, reason] : unsaved_files(state)) {
    unsaved.push_back({{"file", file}, {"reason", reason}});
  }
  report["unsaved"] = std::move(unsaved);
  report["watcher_stopped"] = state.watcher_stopped;

  // Texts from the chain are not trusted to be UTF-8; they must never make the dump throw.
  std::string text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Takes off the closing brace and puts it back behind the extra member: {"a":1} becomes
  // {"a":1,"autostart":true}. The leading comma is valid only because the report always has
  // members before it.
  if (!text.empty() && text.back() == '}') {
    text.pop_back();
    text += autostart ? ",\"autostart\":true}" : ",\"autostart\":false}";
  }
  return text;
}

// The name is brought to its stored form before it is checked: " @Alice " becomes "alice". White
// space goes first so that the '@' is at the front, and a single '@' is dropped. The duplicate
// test relies on this, as it compares against names stored in the same form.
Result<void, std::string> add_guarded_account(GuardLock& lock, std::string_view field) {
  GuardState& state = *lock;
  std::string name = ascii_lower(trim_white_space(field));
  if (!name.empty() && name.front() == '@') name.erase(0, 1);
  if (!is_valid_account_name(name)) {
    return fail(std::string("not a valid XPR account name (1–12 of a–z, 1–5, '.')"));
  }
  if (find_account(state, name) != nullptr) return fail("@" + name + " is already guarded");
  if (state.accounts.size() >= kMaxWatchedAccounts)
    return fail(std::string("account limit reached"));

  WatchedAccount account;
  account.name = name;
  // Growing the vector may move the accounts, so a pointer obtained from find_account before this
  // line must not be used after it.
  state.accounts.push_back(std::move(account));
  if (auto saved = save_guard_change(lock); !saved) {
    // The new account was appended last, so dropping the last element is the whole undo.
    state.accounts.pop_back();
    return report_change_not_saved(lock, "@" + name + " not added", saved.error());
  }
  append_feed_event(lock, kFeedSeal,
                    "@" + name + " · added to guard — reading authority from chain");
  // Asks for an early check, since the new account has no baseline until the chain has been read.
  // Set after the save, so a refused addition triggers nothing.
  state.check_now = true;
  return {};
}

// Compares the field exactly, without the trimming and lowercasing that adding does: "Bob" does
// not remove "bob". The field is read again after the erase, so it must not be a view into the
// name of an account in the list.
Result<void, std::string> remove_guarded_account(GuardLock& lock, std::string_view field) {
  GuardState& state = *lock;
  // The whole list is copied, not just the one account, so that undoing a removal also restores
  // the order.
  std::vector<WatchedAccount> before = state.accounts;
  const auto removed = std::erase_if(
      state.accounts, [&](const WatchedAccount& account) { return account.name == field; });
  if (removed == 0) return fail(not_guarded(field));
  if (auto saved = save_guard_change(lock); !saved) {
    state.accounts = std::move(before);
    // Appended in place: GCC 12 cannot bound a literal put in front of a string (-Wrestrict).
    std::string outcome = "@";
    outcome.append(field).append(" is still guarded");
    return report_change_not_saved(lock, outcome, saved.error());
  }
  // Logged after the save, so that the log names only removals that took hold.
  log_account_removed(lock, field);
  std::string text = "@";
  text.append(field).append(" · removed from guard");
  append_feed_event(lock, kFeedWatch, std::move(text));
  return {};
}

// Makes the last on-chain read the new baseline, which clears a takeover status. It works from the
// stored read and does not ask the chain again.
Result<void, std::string> accept_current_authority(GuardLock& lock, std::string_view field) {
  GuardState& state = *lock;
  WatchedAccount* account = find_account(state, field);
  if (account == nullptr) return fail(not_guarded(field));
  if (!account->current) return fail(std::string("no on-chain read yet"));
  // A baseline vouches for everything in it: never for what lies beyond the limit.
  if (!account->beyond_limit.empty()) {
    // Shows the first entry beyond the limit only; there may be more.
    return fail("@" + account->name +
                " cannot become the baseline: " + account->beyond_limit.front());
  }

  // Counted before the list is cleared, as both the alert log and the feed line report the number.
  const std::size_t accepted = account->changes.size();
  // Baseline, changes and status are all altered below, so the undo restores a copy of the full
  // account.
  const WatchedAccount before = *account;
  account->baseline = *account->current;
  account->changes.clear();
  account->status = AccountStatus::Clear;

  (void)append_ledger_event(state.ledger, kLedgerStateChange, unix_time_now());
  // ACCEPT is logged before the save. When the save fails the line stays, and the ACCEPT UNDONE
  // line after it tells the reader that it no longer holds.
  const std::string name = account->name;
  append_alert_log(lock, "ACCEPT @" + name + " (" + std::to_string(accepted) + " change(s))");
  if (auto saved = save_guard_change(lock); !saved) {
    *account = before;
    append_alert_log(lock, "ACCEPT UNDONE @" + name + ": the guard files could not be saved");
    return report_change_not_saved(lock, "@" + name + " keeps its earlier baseline", saved.error());
  }
  append_feed_event(lock, kFeedSeal,
                    "@" + name + " · operator accepted " + std::to_string(accepted) +
                        " authority change(s) as new baseline");
  return {};
}

// Shows the operator a sample alert in the feed. The account is held as const and neither its
// status nor its changes are touched, so a drill never shows up as a live threat in the report.
Result<void, std::string> run_takeover_drill(GuardLock& lock, std::string_view field) {
  GuardState& state = *lock;
  const WatchedAccount* account = find_account(state, field);
  if (account == nullptr) return fail(not_guarded(field));
  if (!account->baseline) return fail(std::string("no baseline yet — wait for the first read"));

  // Works on a copy; the real baseline stays as it is and serves as the other side of the
  // comparison.
  Fingerprint simulated = *account->baseline;
  simulated.push_back("active · key PUB_K1_DRILL_ATTACKER_KEY_NOT_REAL · w1");
  simulated.push_back("owner · account drill.attk@active · w1");
  const std::vector<std::string> changes =
      diff_fingerprints(*account->baseline, make_fingerprint(std::move(simulated)));

  const std::string name = account->name;
  append_feed_event(lock, kFeedDrill,
                    "DRILL @" + name + " · this is what a takeover alert looks like (" +
                        std::to_string(changes.size()) + " change(s))");
  // The headline above gives the full number of changes; only the first kDrillLinesShown of them
  // get a line.
  for (std::size_t i = 0; i < changes.size() && i < kDrillLinesShown; ++i) {
    append_feed_event(lock, kFeedDrill, "DRILL @" + name + " · " + changes[i]);
  }
  return {};
}

// Only raises a flag and returns, so the caller's lock is not held through a network read. A
// second request before the flag is consumed has no further effect beyond its feed line.
Result<void, std::string> request_immediate_check(GuardLock& lock) {
  GuardState& state = *lock;
  state.check_now = true;
  append_feed_event(lock, kFeedWatch, "operator requested an immediate chain check");
  return {};
}

}  // namespace fv
