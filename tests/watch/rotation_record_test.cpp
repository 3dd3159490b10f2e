/*
 * Checks how record_rotation_outcome books the result of a rotation attempt while the caller holds
 * the guard lock. Each test builds a Recorder, passes in either a failure or a RotationOutcome,
 * then reads back the guard state, the feed, the ledger and alerts.log. In every case the outcome
 * has to leave its trace, even when the account it belongs to is gone.
 */
#include "src/watch/rotation_record.h"
#include "src/base/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/locked_guard.h"
#include "tests/support/temp_dir.h"

namespace fv {
namespace {

// Starts with alice in an open takeover and marked as rotating. Member order matters: `state` is a
// reference into `held`, so `held` must be declared before it.
struct Recorder {
  test::TempDir dir;
  test::LockedGuard held;
  GuardState& state = held.state;
  Recorder() {
    state.data_dir = dir.path();
    WatchedAccount alice;
    alice.name = "alice";
    alice.status = AccountStatus::Takeover;
    alice.changes = {"+ owner · key X · w1"};
    state.accounts.push_back(alice);
    state.rotating = "alice";
  }
  std::vector<std::string> feed_oldest_first() const {
    std::vector<std::string> texts;
    // The feed keeps its newest entry at the front, so walking it backwards gives the order of
    // writing.
    for (auto it = state.feed.rbegin(); it != state.feed.rend(); ++it) {
      texts.push_back(it->kind + " " + it->text);
    }
    return texts;
  }
  std::string log() const { return test::read_text(dir.path() / "alerts.log"); }
};

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

TEST(RecordRotationOutcome, FailureClearsTheMarkAndReportsOnce) {
  Recorder r;
  // A pending rotation from an earlier attempt, which a later failure must leave in place.
  r.state.accounts[0].pending = PendingRotation{"old", {}, {}};
  record_rotation_outcome(r.held.lock, "alice", fail(std::string("chain rejected it")));
  EXPECT_FALSE(r.state.rotating.has_value());
  EXPECT_EQ(r.feed_oldest_first(),
            (std::vector<std::string>{"err @alice · rotation NOT sent — chain rejected it"}));
  const std::string log = r.log();
  // Cuts off the varying time before the first space; comparing all the rest also proves that only
  // one line was written.
  EXPECT_EQ(log.substr(log.find(' ')), " ROTATION FAILED @alice: chain rejected it\n");
  EXPECT_EQ(r.state.accounts[0].pending->trx_id, "old");
  EXPECT_FALSE(r.state.check_now);
  EXPECT_EQ(r.state.ledger.count, 0u);
}

TEST(RecordRotationOutcome, BroadcastBecomesPendingWithItsLines) {
  Recorder r;
  const std::string trx(64, 'f');
  // Nine removed and five manual lines exceed what the feed shows of each, so both cut-offs are
  // exercised.
  RotationOutcome outcome{
      trx, {"owner ← (root) · threshold 1"}, numbered("− removed ", 9), numbered("manual ", 5)};
  const auto before = ElapsedClock::now();
  record_rotation_outcome(r.held.lock, "alice", outcome);

  EXPECT_FALSE(r.state.rotating.has_value());
  EXPECT_TRUE(r.state.check_now);
  const auto& account = r.state.accounts[0];
  ASSERT_TRUE(account.pending.has_value());
  EXPECT_EQ(account.pending->trx_id, trx);
  EXPECT_EQ(account.pending->expected, outcome.expected);
  EXPECT_GE(account.pending->since, before);
  EXPECT_EQ(account.status, AccountStatus::Takeover);  // left as it was
  EXPECT_EQ(account.changes.size(), 1u);

  ASSERT_EQ(r.state.ledger.count, 2u);
  EXPECT_EQ(r.state.ledger.entries[0].kind, kLedgerRotationSent);
  EXPECT_EQ(r.state.ledger.entries[1].kind, kLedgerRotationSealed);
  EXPECT_EQ(r.state.ledger.entries[0].time, r.state.ledger.entries[1].time);

  // The 64-character id is cut to its first 16. With six of the nine removed lines and four of the
  // five manual ones, the feed holds 1 + 6 + 4 = 11 entries.
  std::vector<std::string> expected = {"seal @alice · ROTATION BROADCAST · trx ffffffffffffffff…"};
  for (int i = 1; i <= 6; ++i) expected.push_back("seal @alice · − removed " + std::to_string(i));
  for (int i = 1; i <= 4; ++i) {
    expected.push_back("err @alice · not fixed by rotation, review manually: manual " +
                       std::to_string(i));
  }
  EXPECT_EQ(r.feed_oldest_first(), expected);
  EXPECT_EQ(r.state.feed.front().text,
            "@alice · not fixed by rotation, review manually: manual 4");  // newest on top
  const std::string log = r.log();
  EXPECT_EQ(log.substr(log.find(' ')), " ROTATED @alice trx=" + trx + "\n");
}

TEST(RecordRotationOutcome, AccountRemovedMeanwhileStillRecorded) {
  Recorder r;
  // With no account left to carry a pending rotation, the feed, ledger and log must still record
  // the broadcast.
  r.state.accounts.clear();
  record_rotation_outcome(r.held.lock, "alice", RotationOutcome{"abc123", {}, {}, {}});
  EXPECT_TRUE(r.state.check_now);
  EXPECT_EQ(r.state.ledger.count, 2u);
  // An id shorter than 16 characters appears whole, still followed by the ellipsis.
  EXPECT_EQ(r.feed_oldest_first(),
            (std::vector<std::string>{"seal @alice · ROTATION BROADCAST · trx abc123…"}));
  EXPECT_NE(r.log().find("ROTATED @alice trx=abc123"), std::string::npos);
}

}  // namespace
}  // namespace fv
