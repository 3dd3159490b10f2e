/*
 * Checks the guard's in-memory state: its event feed, the rule that says whether the watcher is
 * live, the posture derived from that, and the start values and names. Feed tests append through a
 * held lock and then read the state behind it. Liveness tests set the accounts, the interval and
 * the last good pass by hand and pass in the time, so none has to wait. The posture is computed
 * without a given time, so its test places the last good pass relative to the real clock.
 */
#include "src/guard/guard_state.h"
#include "src/base/clock.h"
#include "tests/support/locked_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace fv {
namespace {

WatchedAccount named(std::string name) {
  WatchedAccount account;
  account.name = std::move(name);
  return account;
}

// An account whose last reading was compared with its sealed baseline.
WatchedAccount compared(std::string name) {
  WatchedAccount account = named(std::move(name));
  // Both are needed to count as compared: a baseline alone, or one with a status such as NotFound,
  // does not make the guard live.
  account.baseline = Fingerprint{"owner ← · threshold 1"};
  account.status = AccountStatus::Clear;
  return account;
}

TEST(Feed, KeepsTheNewestEightyNewestFirst) {
  test::LockedGuard held;
  GuardState& state = held.state;
  // One more than the feed holds: event 1 is dropped, and the numbers 81 down to 2 remain.
  // feed_seq goes on counting and is not the size of the feed.
  for (int i = 1; i <= 81; ++i)
    append_feed_event(held.lock, kFeedWatch, "event " + std::to_string(i));
  ASSERT_EQ(state.feed.size(), 80u);
  EXPECT_EQ(state.feed.front().text, "event 81");
  EXPECT_EQ(state.feed.front().seq, 81u);
  EXPECT_EQ(state.feed.back().text, "event 2");
  EXPECT_EQ(state.feed_seq, 81u);
  for (std::size_t i = 1; i < state.feed.size(); ++i) {
    EXPECT_EQ(state.feed[i - 1].seq, state.feed[i].seq + 1);
  }
}

TEST(Feed, SequenceSaturates) {
  test::LockedGuard held;
  GuardState& state = held.state;
  // Only "a" can still be counted up, to UINT64_MAX; "b" and "c" get the same number, so just
  // their place in the feed tells which is newer.
  state.feed_seq = UINT64_MAX - 1;
  append_feed_event(held.lock, kFeedSeal, "a");
  append_feed_event(held.lock, kFeedSeal, "b");
  append_feed_event(held.lock, kFeedErr, "c");
  EXPECT_EQ(state.feed[0].seq, UINT64_MAX);
  EXPECT_EQ(state.feed[1].seq, UINT64_MAX);
  EXPECT_EQ(state.feed[2].seq, UINT64_MAX);
  EXPECT_EQ(state.feed[0].kind, "err");
}

TEST(Feed, JsonIsNewestFirstInKeyOrderAcrossHalves) {
  test::LockedGuard held;
  GuardState& state = held.state;
  const std::uint64_t before = unix_time_now();
  for (int i = 1; i <= 100; ++i) append_feed_event(held.lock, kFeedTamp, "e\"" + std::to_string(i));
  nlohmann::json array = nlohmann::json::array();
  // Written in two parts, the feed must give one unbroken array: the first call writes events 100
  // to 71, the second appends 70 to 21 behind them.
  const auto middle = state.feed.begin() + 30;
  write_feed_json(state.feed.begin(), middle, array);
  write_feed_json(middle, state.feed.end(), array);
  ASSERT_EQ(array.size(), 80u);
  EXPECT_EQ(array[0]["text"], "e\"100");
  EXPECT_EQ(array[79]["text"], "e\"21");
  EXPECT_GE(array[0]["ts"].get<std::uint64_t>(), before);
  // The object prints its keys in alphabetical order, and the quote in the text comes out escaped.
  // The check stops at "ts" because its value depends on when the test runs.
  const std::string first = array[0].dump();
  EXPECT_EQ(first.rfind("{\"kind\":\"tamp\",\"seq\":100,\"text\":\"e\\\"100\",\"ts\":", 0), 0u)
      << first;

  nlohmann::json whole = nlohmann::json::array();
  write_feed_json(state.feed, whole);
  EXPECT_EQ(whole, array);
}

TEST(Liveness, WindowOfThreeIntervalsAndFifteenSeconds) {
  using std::chrono::seconds;
  GuardState state;
  const ElapsedClock::time_point now = ElapsedClock::time_point{} + seconds(1'000'000);
  EXPECT_FALSE(watcher_is_live_at(state, now));  // no accounts, no pass
  state.last_good_pass = now;
  EXPECT_FALSE(watcher_is_live_at(state, now));  // no accounts
  state.accounts.push_back(compared("alice"));
  state.last_good_pass.reset();
  EXPECT_FALSE(watcher_is_live_at(state, now));  // no good pass yet

  // The window is 3 × 20 + 15 = 75 seconds, and its last second still counts as live.
  state.interval_secs = 20;
  state.last_good_pass = now - seconds(75);
  EXPECT_TRUE(watcher_is_live_at(state, now));
  // 75.999 seconds have gone by, which counts as 75.
  state.last_good_pass = now - seconds(76) + std::chrono::milliseconds(1);  // whole seconds count
  EXPECT_TRUE(watcher_is_live_at(state, now));
  state.last_good_pass = now - seconds(76);
  EXPECT_FALSE(watcher_is_live_at(state, now));
  // The clock never runs back; a reading before the pass would count as no time at all.
  state.last_good_pass = now + seconds(500);
  EXPECT_TRUE(watcher_is_live_at(state, now));

  const auto latest = ElapsedClock::time_point::max();
  state.last_good_pass = ElapsedClock::time_point{};
  // Three times this is UINT64_MAX + 3, which would wrap to 2 and leave a window of 17 seconds,
  // far shorter than the time since the pass.
  state.interval_secs = UINT64_MAX / 3 + 1;  // 3 × interval overflows
  EXPECT_TRUE(watcher_is_live_at(state, latest));
  // Here the product is exactly UINT64_MAX, and adding 15 would wrap it to 14.
  state.interval_secs = UINT64_MAX / 3;  // the +15 saturates
  EXPECT_TRUE(watcher_is_live_at(state, latest));
}

// Every account answered, but a guard is live only while it compares at least one of them with
// its baseline.
TEST(Liveness, NeedsAnAccountComparedWithItsBaseline) {
  GuardState state;
  const ElapsedClock::time_point now = ElapsedClock::now();
  state.last_good_pass = now;
  struct Case {
    AccountStatus status;
    bool baseline;
    bool live;
  };
  // Takeover counts as live, since the difference was found by comparing. Pending and Unreachable
  // do not, even with a baseline on record.
  const Case cases[] = {
      {AccountStatus::Clear, true, true},       {AccountStatus::Takeover, true, true},
      {AccountStatus::Unguarded, false, false}, {AccountStatus::NotFound, true, false},
      {AccountStatus::NotFound, false, false},  {AccountStatus::Pending, false, false},
      {AccountStatus::Pending, true, false},    {AccountStatus::Unreachable, true, false},
  };
  for (const Case& c : cases) {
    WatchedAccount account = named("alice");
    account.status = c.status;
    if (c.baseline) account.baseline = Fingerprint{"owner ← · threshold 1"};
    state.accounts = {account};
    EXPECT_EQ(watcher_is_live_at(state, now), c.live)
        << account_status_name(c.status) << " baseline " << c.baseline;
    EXPECT_EQ(is_compared(account), c.live);
    // One compared account beside it makes the guard live.
    state.accounts.push_back(compared("bob"));
    EXPECT_TRUE(watcher_is_live_at(state, now)) << account_status_name(c.status);
  }
  // The last good pass is fresh and "bob" is compared, so only the stop flag can make this false.
  state.watcher_stopped = true;
  EXPECT_FALSE(watcher_is_live_at(state, now));
}

TEST(Posture, NeedsSignerAndLiveWatcher) {
  GuardState state;
  state.accounts.push_back(compared("alice"));
  EXPECT_EQ(compute_posture(state), Posture::ObserveOnly);
  state.last_good_pass = ElapsedClock::now();
  EXPECT_EQ(compute_posture(state), Posture::ObserveOnly);  // live, no signer
  state.signer = SignerInfo{};
  EXPECT_EQ(compute_posture(state), Posture::HotArmed);
  // With the interval at 20 this is 76 seconds, one past the window.
  state.last_good_pass = ElapsedClock::now() - std::chrono::seconds(3 * state.interval_secs + 16);
  EXPECT_EQ(compute_posture(state), Posture::ObserveOnly);  // signer, the last good pass too old
  state.last_good_pass.reset();
  EXPECT_EQ(compute_posture(state), Posture::ObserveOnly);  // signer, not live
  EXPECT_EQ(posture_name(Posture::HotArmed), "HOT_ARMED");
  EXPECT_EQ(posture_name(Posture::ObserveOnly), "OBSERVE_ONLY");
}

TEST(GuardState, StartValuesAndNames) {
  GuardState state;
  EXPECT_EQ(state.posture, Posture::ObserveOnly);
  EXPECT_EQ(state.interval_secs, 20u);
  EXPECT_EQ(state.slot, 0x82);
  WatchedAccount account;
  EXPECT_EQ(account.status, AccountStatus::Pending);
  EXPECT_EQ(account.enrolled, kEnrolledUnknown);
  EXPECT_EQ(account_status_name(AccountStatus::Pending), "pending");
  EXPECT_EQ(account_status_name(AccountStatus::Clear), "clear");
  EXPECT_EQ(account_status_name(AccountStatus::Takeover), "takeover");
  EXPECT_EQ(account_status_name(AccountStatus::Unreachable), "unreachable");
  EXPECT_EQ(account_status_name(AccountStatus::NotFound), "not_found");
  EXPECT_EQ(account_status_name(AccountStatus::Unguarded), "unguarded");
  EXPECT_EQ(network_label(false), "XPR mainnet");
  EXPECT_EQ(network_label(true), "XPR testnet");
}

TEST(Counters, SaturateInsteadOfWrapping) {
  std::uint64_t counter = UINT64_MAX - 1;
  // The first step reaches the maximum and the second leaves it there, where a plain ++ would give
  // 0.
  saturating_increment(counter);
  saturating_increment(counter);
  EXPECT_EQ(counter, UINT64_MAX);
}

}  // namespace
}  // namespace fv
