/*
 * Checks what the operator's actions do to the guard state and how that state is reported. Most of
 * the tests hold a LockedGuard: its lock goes to the routes, and its state member is filled and
 * inspected directly, so both sides work on the same data. The report is produced as text and
 * parsed back, while threat_pressure takes the state and a time without a lock. A route that
 * refuses returns an error text; one that succeeds puts lines at the front of the feed, and some
 * also request a check or append to the ledger.
 */
#include "src/main/guard_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/ledger/ledger.h"
#include "src/base/clock.h"
#include "tests/support/locked_guard.h"

namespace fv {
namespace {

// Fields other than name and status keep their defaults, so the account has no reading, no
// baseline and no last check until a test sets them.
WatchedAccount account_named(std::string name, AccountStatus status) {
  WatchedAccount account;
  account.name = std::move(name);
  account.status = status;
  return account;
}

// Builds a new report on each call, so a test can change the state and call it again to see the
// effect. Malformed JSON is recorded as a failure here and does not throw.
nlohmann::json report_of(const GuardLock& lock, bool autostart = false) {
  const auto parsed =
      nlohmann::json::parse(state_report_json(lock, true, autostart), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded());
  return parsed;
}

TEST(StateReport, EmptyStateHasItsDefaultsAndAutostartLast) {
  test::LockedGuard held;
  const std::string text = state_report_json(held.lock, false, true);
  EXPECT_TRUE(text.ends_with(",\"autostart\":true}")) << text;
  const auto report = report_of(held.lock);
  EXPECT_EQ(report["accounts"], nlohmann::json::array());
  EXPECT_EQ(report["pressure"], 0);
  EXPECT_EQ(report["detector_live"], false);
  EXPECT_EQ(report["posture"], "OBSERVE_ONLY");
  EXPECT_EQ(report["may_rotate"], false);
  EXPECT_EQ(report["signer"], nullptr);
  EXPECT_EQ(report["signer_error"], nullptr);
  EXPECT_EQ(report["network"], "mainnet");
  EXPECT_EQ(report["network_label"], "XPR mainnet");
  EXPECT_EQ(report["ledger"]["head"], "0000000000000000");
  EXPECT_EQ(report["ledger"]["ok"], true);

  // Keys in byte order, then autostart.
  std::vector<std::string> keys;
  // The parsed object is walked in key order, so this comparison is about the set of keys: one
  // that is added, dropped or renamed in the report must be changed here too.
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "accounts",     "autostart",    "counts",        "detector_live",
      "endpoint",     "feed",         "interval",      "ledger",
      "may_rotate",   "network",      "network_label", "posture",
      "pq_hybrid",    "pressure",     "signer",        "signer_attested",
      "signer_empty", "signer_error", "unsaved",       "watcher_stopped"};
  EXPECT_EQ(keys, expected);  // nlohmann sorts on parse; the raw order is checked below
  // The quotes are part of each search, so a key is matched by its whole name. That the keys exist
  // at all is settled by the comparison above.
  const std::size_t signer_error = text.find("\"signer_error\"");
  const std::size_t unsaved = text.find("\"unsaved\"");
  const std::size_t watcher_stopped = text.find("\"watcher_stopped\"");
  const std::size_t autostart = text.find("\"autostart\"");
  EXPECT_LT(signer_error, unsaved);
  EXPECT_LT(unsaved, watcher_stopped);
  EXPECT_LT(watcher_stopped, autostart);
  EXPECT_EQ(report["unsaved"], nlohmann::json::array());
  EXPECT_EQ(report["watcher_stopped"], false);
}

TEST(StateReport, UnsavedGuardFilesInNameOrderWithTheirReasons) {
  test::LockedGuard held;
  // The entries are given with rotation.json first, so the expected order cannot come from simply
  // repeating the input.
  held.state.files.unsaved = {{"rotation.json", "Is a directory"},
                              {"baselines.json", "No space left on device"}};
  EXPECT_EQ(report_of(held.lock)["unsaved"],
            nlohmann::json::parse(R"([{"file":"baselines.json","reason":"No space left on device"},
                                      {"file":"rotation.json","reason":"Is a directory"}])"));
}

// Lines that wait for the alert log name it among the files not written, in the same order.
TEST(StateReport, AnAlertLogWithLinesWaitingIsUnsaved) {
  test::LockedGuard held;
  held.state.files.unsaved = {{"rotation.json", "Read-only file system"},
                              {"accounts.txt", "Read-only file system"}};
  // Two waiting lines give the "2 line(s)" in the reason, after the text of the failure. The entry
  // for alerts.log is placed by name like the others, between accounts.txt and rotation.json.
  held.state.files.alert_log_waiting = {"1700000000 RESTORED @alice\n", "1700000001 X\n"};
  held.state.files.alert_log_failure = "Read-only file system";
  EXPECT_EQ(report_of(held.lock)["unsaved"], nlohmann::json::parse(R"([
      {"file":"accounts.txt","reason":"Read-only file system"},
      {"file":"alerts.log","reason":"Read-only file system; 2 line(s) wait in memory"},
      {"file":"rotation.json","reason":"Read-only file system"}])"));
}

TEST(StateReport, AccountObjects) {
  test::LockedGuard held;
  GuardState& state = held.state;
  WatchedAccount account = account_named("alice", AccountStatus::Clear);
  // Two of the three lines name a key and the third is a threshold, so the report must count 2
  // keys and not 3.
  account.current =
      Fingerprint{"active · key PUB_K1_A · w1", "owner · key PUB_K1_B · w1", "owner · threshold 1"};
  account.baseline = account.current;
  account.last_check = 1700000000;
  // Enrolment has three states in the report: this value gives false, while bob below, for whom it
  // is not set, gives null.
  account.enrolled = kEnrolledNo;
  state.accounts.push_back(account);
  state.accounts.push_back(account_named("bob", AccountStatus::Pending));
  const auto report = report_of(held.lock);
  const auto& alice = report["accounts"][0];
  EXPECT_EQ(alice["name"], "alice");
  EXPECT_EQ(alice["status"], "clear");
  EXPECT_EQ(alice["keys"], 2);
  EXPECT_EQ(alice["enrolled"], false);
  EXPECT_EQ(alice["last_check"], 1700000000);
  EXPECT_EQ(alice["has_baseline"], true);
  EXPECT_EQ(alice["mode"], "alert");
  EXPECT_EQ(alice["backups"], nlohmann::json::array());
  EXPECT_EQ(alice["can_rotate"], false);
  const auto& bob = report["accounts"][1];
  // Without a reading there is nothing to count, so the result is null. A 0 would claim that the
  // account was read and has no keys.
  EXPECT_EQ(bob["keys"], nullptr);
  EXPECT_EQ(bob["enrolled"], nullptr);
  EXPECT_EQ(bob["last_check"], nullptr);
  EXPECT_EQ(bob["pending_trx"], nullptr);
  EXPECT_EQ(bob["error"], nullptr);
}

// What the page needs to tell a stopped guard and an account that is read but never sealed from
// a live guard and a pending account.
TEST(StateReport, StoppedWatcherAndUnguardedAccount) {
  test::LockedGuard held;
  GuardState& state = held.state;
  WatchedAccount frank = account_named("frank", AccountStatus::Unguarded);
  frank.error = "account has more than 64 permissions — more than this program can check in full";
  frank.current = Fingerprint{"owner ← · threshold 1"};
  frank.last_check = 1700000000;
  state.accounts.push_back(frank);
  // The last good pass is made as recent as possible, so that its age cannot be what keeps the
  // detector from being live below.
  state.last_good_pass = ElapsedClock::now();
  auto report = report_of(held.lock);
  EXPECT_EQ(report["accounts"][0]["status"], "unguarded");
  EXPECT_EQ(report["accounts"][0]["error"], *frank.error);
  EXPECT_EQ(report["accounts"][0]["has_baseline"], false);
  EXPECT_EQ(report["detector_live"], false);  // nothing is compared
  EXPECT_EQ(report["watcher_stopped"], false);

  // Frank has a reading but no baseline. Adding one account with a baseline turns detector_live
  // on, though frank stays unguarded.
  WatchedAccount alice = account_named("alice", AccountStatus::Clear);
  alice.baseline = Fingerprint{"owner ← · threshold 1"};
  state.accounts.push_back(alice);
  EXPECT_EQ(report_of(held.lock)["detector_live"], true);
  // The stopped flag outweighs both the recent pass and alice's baseline, which are still in
  // place.
  state.watcher_stopped = true;
  report = report_of(held.lock);
  EXPECT_EQ(report["watcher_stopped"], true);
  EXPECT_EQ(report["detector_live"], false);
}

// The expected numbers fit a weight of 60 for an account that is not read, shared over all
// accounts: one of three gives 20, one of two gives 30, and one alone gives 60. Clear accounts add
// nothing but do enlarge the divisor.
TEST(ThreatPressure, FollowsStatusesAndLiveness) {
  GuardState state;
  state.interval_secs = 20;
  // The time is fixed and passed in, so the ages below are exact and do not depend on how fast the
  // test runs.
  const ElapsedClock::time_point now = ElapsedClock::time_point{} + std::chrono::seconds(1'000'000);
  state.accounts = {account_named("a", AccountStatus::Unreachable),
                    account_named("b", AccountStatus::Clear),
                    account_named("c", AccountStatus::Clear)};
  for (auto& account : state.accounts) account.baseline = Fingerprint{"owner ← · threshold 1"};
  state.last_good_pass = now - std::chrono::seconds(10);
  EXPECT_EQ(threat_pressure(state, now), 20u);
  // The pass is now 3 * 20 + 16 = 76 seconds old at an interval of 20. That counts as stale and
  // raises the result from 20 to 40, with the accounts unchanged.
  state.last_good_pass = now - std::chrono::seconds(3 * 20 + 16);
  EXPECT_EQ(threat_pressure(state, now), 40u);

  state.accounts = {account_named("a", AccountStatus::Pending)};
  // From here on there is no good pass at all, and the results of 60 and 30 are explained by the
  // accounts alone, without the 20 that a stale pass adds.
  state.last_good_pass.reset();
  EXPECT_EQ(threat_pressure(state, now), 60u);
  // An account that cannot be sealed is not guarded: it weighs as one not read.
  state.accounts = {account_named("u", AccountStatus::Unguarded),
                    account_named("b", AccountStatus::Clear)};
  EXPECT_EQ(threat_pressure(state, now), 30u);
  // A single takeover sets the full 100. It is not averaged with the unguarded and the clear
  // account beside it.
  state.accounts.push_back(account_named("t", AccountStatus::Takeover));
  EXPECT_EQ(threat_pressure(state, now), 100u);
  state.accounts.clear();
  EXPECT_EQ(threat_pressure(state, now), 0u);
}

TEST(AddAccount, NormalisesAndRefuses) {
  test::LockedGuard held;
  GuardState& state = held.state;
  // The outer spaces and one leading '@' are removed and the letters are lowered, so the stored
  // name is "alice.x".
  EXPECT_TRUE(add_guarded_account(held.lock, "  @ALICE.x ").ok());
  ASSERT_EQ(state.accounts.size(), 1u);
  EXPECT_EQ(state.accounts[0].name, "alice.x");
  // Adding an account also asks for a check, so that its first reading need not wait for the next
  // regular pass.
  EXPECT_TRUE(state.check_now);
  EXPECT_EQ(state.feed.front().text, "@alice.x · added to guard — reading authority from chain");
  EXPECT_EQ(state.feed.front().kind, "seal");

  auto again = add_guarded_account(held.lock, "alice.x");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "@alice.x is already guarded");

  // Each input breaks a different rule: empty, an '@' left after the first is removed, a digit
  // above 5, 13 characters, a dot at the end, and a space inside.
  for (const char* bad : {"", "@@bob", "bob6", "thirteenchars", "bob.", "b b"}) {
    auto refused = add_guarded_account(held.lock, bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "not a valid XPR account name (1–12 of a–z, 1–5, '.')") << bad;
  }

  // A second guard is used because the first already holds an account, and the loop must fill all
  // 64 places itself.
  test::LockedGuard full_held;
  for (int i = 0; i < 64; ++i) {
    // The two last letters count in base 26, from "acctaa" for 0 to "acctcl" for 63 (63 = 2 * 26 +
    // 11). The names are therefore distinct and valid, and neither of those checks can refuse one.
    std::string name = "acct";
    name += static_cast<char>('a' + i / 26);
    name += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(add_guarded_account(full_held.lock, name).ok()) << name;
  }
  // This name is valid and new, so the full list is the only reason left to refuse it as the 65th.
  auto over = add_guarded_account(full_held.lock, "onemore");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "account limit reached");
}

TEST(RemoveAcceptDrill, TakeTheFieldExactlyAsReceived) {
  test::LockedGuard held;
  GuardState& state = held.state;
  state.accounts.push_back(account_named("bob", AccountStatus::Clear));
  // The three routes share one signature and can be called in a loop. They do not strip the '@' as
  // adding does, so the message shows the one received after its own.
  for (auto route : {remove_guarded_account, accept_current_authority, run_takeover_drill}) {
    auto refused = route(held.lock, "@bob");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "@@bob is not guarded");
  }
  // Bob has neither a reading nor a baseline, and each route names the one it needs: accepting
  // needs the reading, the drill needs the baseline.
  EXPECT_EQ(accept_current_authority(held.lock, "bob").error(), "no on-chain read yet");
  EXPECT_EQ(run_takeover_drill(held.lock, "bob").error(),
            "no baseline yet — wait for the first read");
  // Removal comes last because the refusals above need bob to be on the list.
  EXPECT_TRUE(remove_guarded_account(held.lock, "bob").ok());
  EXPECT_TRUE(state.accounts.empty());
  EXPECT_EQ(state.feed.front().text, "@bob · removed from guard");
  EXPECT_EQ(state.feed.front().kind, "watch");
}

TEST(Accept, MakesTheCurrentReadingTheBaseline) {
  test::LockedGuard held;
  GuardState& state = held.state;
  WatchedAccount account = account_named("bob", AccountStatus::Takeover);
  account.baseline = Fingerprint{"owner · key PUB_K1_OLD · w1"};
  account.current = Fingerprint{"owner · key PUB_K1_NEW · w1"};
  account.changes = {"+ owner · key PUB_K1_NEW · w1", "− owner · key PUB_K1_OLD · w1"};
  state.accounts.push_back(account);
  (void)append_ledger_event(state.ledger, kLedgerStateChange, 1);
  // The head is taken after one event is already in the ledger, so the count of 2 and the changed
  // head below both come from the accept call.
  const std::string head_before = ledger_head_text(state.ledger);

  ASSERT_TRUE(accept_current_authority(held.lock, "bob").ok());
  const WatchedAccount& accepted = state.accounts[0];
  EXPECT_EQ(accepted.status, AccountStatus::Clear);
  EXPECT_EQ(accepted.baseline, accepted.current);
  EXPECT_TRUE(accepted.changes.empty());
  EXPECT_EQ(state.ledger.count, 2u);
  EXPECT_NE(ledger_head_text(state.ledger), head_before);
  // The count in the feed line is that of the changes before they were cleared, which is why it
  // says 2 although the list is now empty.
  EXPECT_EQ(state.feed.front().text,
            "@bob · operator accepted 2 authority change(s) as new baseline");
  EXPECT_FALSE(state.check_now);
}

// A baseline vouches for everything in it: a reading past the limit cannot become one.
TEST(Accept, RefusesAReadingBeyondTheLimit) {
  test::LockedGuard held;
  GuardState& state = held.state;
  WatchedAccount account = account_named("bob", AccountStatus::Takeover);
  account.baseline = Fingerprint{"owner · key PUB_K1_OLD · w1"};
  account.current = Fingerprint{"owner · key PUB_K1_NEW · w1"};
  // An entry here is the reason why the reading was not checked in full. The refusal quotes it
  // word for word after its own opening.
  account.beyond_limit = {
      "permission active has more than 64 linked actions — more than this program can check in "
      "full"};
  state.accounts.push_back(account);
  const auto refused = accept_current_authority(held.lock, "bob");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "@bob cannot become the baseline: permission active has more than 64 linked actions — "
            "more than this program can check in full");
  // The list holds a copy of the local account, so the local one still has the old baseline to
  // compare with. A refusal must leave baseline, status and feed as they were.
  EXPECT_EQ(state.accounts[0].baseline, account.baseline);
  EXPECT_EQ(state.accounts[0].status, AccountStatus::Takeover);
  EXPECT_TRUE(state.feed.empty());
}

TEST(Drill, OnlyTheFeedChanges) {
  test::LockedGuard held;
  GuardState& state = held.state;
  WatchedAccount account = account_named("bob", AccountStatus::Clear);
  account.baseline = Fingerprint{"owner · key PUB_K1_OLD · w1"};
  account.current = account.baseline;
  state.accounts.push_back(account);
  // Taken before the drill, to be compared part by part afterwards. The whole reports cannot be
  // equal, since the feed is in them.
  const auto before = report_of(held.lock);

  ASSERT_TRUE(run_takeover_drill(held.lock, "bob").ok());
  // The second run shows that a drill can be repeated: each run adds the same three lines, which
  // makes six.
  ASSERT_TRUE(run_takeover_drill(held.lock, "bob").ok());
  ASSERT_EQ(state.feed.size(), 6u);
  const std::vector<std::string> expected = {
      "DRILL @bob · this is what a takeover alert looks like (2 change(s))",
      "DRILL @bob · + active · key PUB_K1_DRILL_ATTACKER_KEY_NOT_REAL · w1",
      "DRILL @bob · + owner · account drill.attk@active · w1",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(state.feed[5 - i].text, expected[i]);
    EXPECT_EQ(state.feed[2 - i].text, expected[i]);
    EXPECT_EQ(state.feed[i].kind, "drill");
  }
  auto after = report_of(held.lock);
  EXPECT_EQ(after["accounts"], before["accounts"]);
  EXPECT_EQ(after["counts"], before["counts"]);
  EXPECT_EQ(after["ledger"], before["ledger"]);
  EXPECT_FALSE(state.check_now);
}

TEST(Check, SetsTheFlagAndTellsTheFeed) {
  test::LockedGuard held;
  GuardState& state = held.state;
  // The route only leaves a request in the state. No reading takes place in this test, so the flag
  // is still set when it is checked.
  ASSERT_TRUE(request_immediate_check(held.lock).ok());
  EXPECT_TRUE(state.check_now);
  EXPECT_EQ(state.feed.front().text, "operator requested an immediate chain check");
  EXPECT_EQ(state.feed.front().kind, "watch");
}

}  // namespace
}  // namespace fv
