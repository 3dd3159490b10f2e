#include "src/watch/watcher.h"
#include "src/base/clock.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/guardfiles/guard_files.h"
#include "src/watch/notification.h"
#include "tests/support/held_alert_log.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/notify_stand_in.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

namespace fv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::LoopbackHttpServer;
using test::ScriptedReply;

constexpr const char* kGetAccount = "/v1/chain/get_account";
// A last good pass far outside every liveness window: when the computer started.
constexpr ElapsedClock::time_point kLongAgo{};

// A get_account reply: owner with one key, active with the given keys.
json reply_with(const std::vector<std::string>& active_keys, const std::string& perm = "active") {
  json keys = json::array();
  for (const auto& key : active_keys) keys.push_back({{"key", key}, {"weight", 1}});
  return {
      {"account_name", "alice"},
      {"permissions",
       {{{"perm_name", "owner"},
         {"parent", ""},
         {"required_auth", {{"threshold", 1}, {"keys", {{{"key", test::kKeyA}, {"weight", 1}}}}}}},
        {{"perm_name", perm},
         {"parent", "owner"},
         {"required_auth", {{"threshold", 1}, {"keys", keys}}}}}}};
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GuardState state;
    state.data_dir = data_.path();
    state.interval_secs = 20;
    guard_ = make_shared_guard(std::move(state));
    context_.endpoints = {server_.base_url()};
    context_.agent = HttpAgent{2000, 5000};
  }

  void add(const std::string& name) {
    auto lock = guard_->lock();
    WatchedAccount account;
    account.name = name;
    (*lock)->accounts.push_back(account);
  }
  void answer(const json& reply) { server_.set_reply(kGetAccount, {200, reply.dump()}); }
  void answer_raw(int status, const std::string& body) {
    server_.set_reply(kGetAccount, {status, body});
  }
  void pass() {
    auto lock = run_watcher_pass(*guard_, context_);
    ASSERT_TRUE(lock.has_value());
  }
  template <class F>
  auto with_state(F f) {
    auto lock = guard_->lock();
    return f(**lock);
  }
  WatchedAccount account(const std::string& name = "alice") {
    return with_state([&](GuardState& s) { return *find_account(s, name); });
  }
  // Feed texts appended since the last call, oldest first.
  std::vector<std::string> new_feed() {
    return with_state([&](GuardState& s) {
      std::vector<std::string> texts;
      for (auto it = s.feed.rbegin(); it != s.feed.rend(); ++it) {
        if (it->seq > seen_seq_) texts.push_back(it->kind + " " + it->text);
      }
      seen_seq_ = s.feed_seq;
      return texts;
    });
  }
  std::string alert_log() { return test::read_text(data_.path() / "alerts.log"); }
  std::size_t ledger_count() {
    return with_state([](GuardState& s) { return static_cast<std::size_t>(s.ledger.count); });
  }

  test::NotifyStandIn notify_;
  LoopbackHttpServer server_;
  test::TempDir data_;
  std::shared_ptr<SharedGuard> guard_;
  WatcherContext context_;
  std::uint64_t seen_seq_ = 0;
};

// Drops the Unix time in front of each alert-log line.
std::vector<std::string> log_messages(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    lines.push_back(line.substr(line.find(' ') + 1));
    start = end + 1;
  }
  return lines;
}

TEST_F(WatcherTest, NoAccountsNoPassNoLiveness) {
  pass();
  EXPECT_EQ(server_.total_requests(), 0u);
  with_state([](GuardState& s) {
    EXPECT_FALSE(s.last_good_pass.has_value());
    EXPECT_EQ(s.posture, Posture::ObserveOnly);
    EXPECT_EQ(s.checks, 0u);
  });
}

TEST_F(WatcherTest, SealIntactTakeoverOnceChangedAgainRestored) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  pass();
  EXPECT_EQ(
      new_feed(),
      (std::vector<std::string>{"seal @alice · baseline sealed — 4 authority entries recorded"}));
  EXPECT_EQ(account().status, AccountStatus::Clear);
  EXPECT_EQ(test::read_text(data_.path() / "accounts.txt"), "alice\n");
  EXPECT_NE(test::read_text(data_.path() / "baselines.json").find(test::kKeyB), std::string::npos);

  pass();
  EXPECT_EQ(
      new_feed(),
      (std::vector<std::string>{"watch @alice · authority intact · 2 key(s) match baseline"}));

  // The attacker adds a key: one alert, however many passes see it.
  answer(reply_with({test::kKeyB, test::kKeyC}));
  const std::size_t ledger_before = ledger_count();
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(new_feed(), (std::vector<std::string>{
                            "tamp @alice · AUTHORITY CHANGED — 1 change(s) vs baseline",
                            "tamp @alice · + active · key " + test::kKeyC + " · w1",
                        }));
  EXPECT_EQ(account().status, AccountStatus::Takeover);
  EXPECT_EQ(account().changes,
            (std::vector<std::string>{"+ active · key " + test::kKeyC + " · w1"}));
  EXPECT_EQ(ledger_count(), ledger_before + 1);
  EXPECT_EQ(with_state([](GuardState& s) { return s.takeovers; }), 1u);
  EXPECT_EQ(with_state([](GuardState& s) {
              return s.ledger.entries[(s.ledger.start + s.ledger.count - 1) % kLedgerSlots].kind;
            }),
            kLedgerTakeover);
  auto calls = notify_.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0],
            "Ferrovantis: @alice authority changed\n--\n+ active · key " + test::kKeyC + " · w1");

  // It changes again: a new alert.
  answer(reply_with({test::kKeyD}));
  pass();
  const auto feed = new_feed();
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(feed[0], "tamp @alice · AUTHORITY CHANGED — 2 change(s) vs baseline");
  EXPECT_EQ(with_state([](GuardState& s) { return s.takeovers; }), 2u);
  EXPECT_EQ(notify_.wait_for_calls(2).size(), 2u);

  // Back to the baseline: restored, and no intact line in that pass.
  answer(reply_with({test::kKeyB}));
  pass();
  EXPECT_EQ(new_feed(), (std::vector<std::string>{"seal @alice · authority back to baseline"}));
  EXPECT_EQ(account().status, AccountStatus::Clear);
  EXPECT_TRUE(account().changes.empty());

  const auto log = log_messages(alert_log());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "TAKEOVER @alice: + active · key " + test::kKeyC + " · w1");
  EXPECT_EQ(log[1], "TAKEOVER @alice: + active · key " + test::kKeyD + " · w1 | − active · key " +
                        test::kKeyB + " · w1");
  EXPECT_EQ(log[2], "RESTORED @alice");
  EXPECT_EQ(with_state([](GuardState& s) { return s.checks; }), 7u);
}

// A baseline lost with a damaged file is sealed again from the chain, and the feed says it must
// be checked; once sealed, the account is watched as any other.
TEST_F(WatcherTest, ASealAfterALostBaselineSaysSo) {
  add("alice");
  with_state([](GuardState& s) {
    s.accounts[0].baseline_lost = true;
    return 0;
  });
  answer(reply_with({test::kKeyB}));
  pass();
  EXPECT_EQ(new_feed(),
            (std::vector<std::string>{
                "err @alice · baseline sealed afresh after a damaged baselines.json — 4 "
                "authority entries recorded; check that this authority is yours"}));
  EXPECT_EQ(account().status, AccountStatus::Clear);
  EXPECT_FALSE(account().baseline_lost);
  EXPECT_NE(test::read_text(data_.path() / "baselines.json").find(test::kKeyB), std::string::npos);
  // The feed soon scrolls on: the alert log and a notification keep it in sight.
  std::string lines;
  const Fingerprint sealed = *account().baseline;
  for (const std::string& line : sealed) lines += (lines.empty() ? "" : " | ") + line;
  EXPECT_EQ(
      log_messages(alert_log()),
      (std::vector<std::string>{
          "SEALED AFRESH @alice: baseline lost with a damaged baselines.json, sealed from the "
          "chain as it is now; check that this authority is yours: " +
          lines}));
  EXPECT_EQ(notify_.wait_for_calls(1),
            (std::vector<std::string>{
                "Ferrovantis: @alice baseline sealed afresh\n--\nIts baseline was lost with a "
                "damaged baselines.json, so it was sealed from the chain as it is now (4 authority "
                "entries). Check that this authority is yours: alerts.log lists it."}));
  pass();
  EXPECT_EQ(
      new_feed(),
      (std::vector<std::string>{"watch @alice · authority intact · 2 key(s) match baseline"}));
}

// Each line that makes a fresh seal known is written, and its notification started, before the
// save that makes the seal look like any other at the next start: a crash in between leaves
// either the old file or the told line. The log holds the watcher at the line while the files
// are looked at.
TEST_F(WatcherTest, ASealIsToldBeforeItIsSaved) {
  add("alice");
  const Fingerprint rotated = read_authority(reply_with({test::kKeyE}))->lines;
  const struct {
    std::string what;
    std::function<void(WatchedAccount&)> set;
    std::string line;   // the start of the held line
    std::string saved;  // what baselines.json holds once it is saved
    std::size_t notifications;
  } cases[] = {
      {"a seal after a lost baseline",
       [](WatchedAccount& a) {
         a.baseline.reset();
         a.baseline_lost = true;
       },
       "SEALED AFRESH @alice: ", test::kKeyE, 1},
      {"a confirmed rotation",
       [&](WatchedAccount& a) {
         a.baseline = read_authority(reply_with({test::kKeyB}))->lines;
         a.status = AccountStatus::Takeover;
         a.changes = {"+ x"};
         a.pending = PendingRotation{std::string(64, 'a'), rotated, ElapsedClock::now()};
       },
       "ROTATION CONFIRMED @alice trx=", test::kKeyE, 0},
  };
  answer(reply_with({test::kKeyE}));
  for (const auto& c : cases) {
    const fs::path log = data_.path() / "alerts.log";
    fs::remove(log);
    with_state([&](GuardState& s) {
      c.set(s.accounts[0]);
      return 0;
    });
    {
      auto lock = guard_->lock();
      save_guard_files(*lock);
    }
    const std::string before = test::read_text(data_.path() / "baselines.json");
    ASSERT_EQ(before.find(c.saved), std::string::npos) << c.what;
    const std::size_t calls = notify_.calls().size();

    test::HeldAlertLog held(log);
    std::thread watcher([&] { pass(); });
    const bool told = held.wait_for_writer();
    // Held at the line: nothing saved yet, and the notification already on its way.
    EXPECT_EQ(test::read_text(data_.path() / "baselines.json"), before) << c.what;
    EXPECT_EQ(notify_.wait_for_calls(calls + c.notifications).size(), calls + c.notifications)
        << c.what;
    const std::string line = told ? held.release() : "";
    watcher.join();
    ASSERT_TRUE(told) << c.what;
    EXPECT_TRUE(log_messages(line).front().starts_with(c.line)) << c.what << ": " << line;
    EXPECT_NE(test::read_text(data_.path() / "baselines.json").find(c.saved), std::string::npos)
        << c.what;
    EXPECT_EQ(account().status, AccountStatus::Clear) << c.what;
  }
}

TEST_F(WatcherTest, OneUnreachableEventPerOutage) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  pass();
  const auto good_pass = with_state([](GuardState& s) { return *s.last_good_pass; });
  new_feed();

  answer_raw(502, "bad gateway");
  with_state([](GuardState& s) { s.last_good_pass = kLongAgo; });
  for (int i = 0; i < 3; ++i) pass();
  const std::string message = server_.base_url() + ": HTTP 502";
  EXPECT_EQ(new_feed(), (std::vector<std::string>{"err @alice · chain unreachable — " + message}));
  EXPECT_EQ(account().status, AccountStatus::Unreachable);
  EXPECT_EQ(account().error, message);
  EXPECT_EQ(with_state([](GuardState& s) { return *s.last_good_pass; }), kLongAgo);
  EXPECT_EQ(with_state([](GuardState& s) { return s.rpc_errors; }), 3u);
  EXPECT_GT(good_pass, kLongAgo);

  answer(reply_with({test::kKeyB}));
  pass();
  EXPECT_EQ(new_feed(), (std::vector<std::string>{
                            "seal @alice · chain reachable again",
                            "watch @alice · authority intact · 2 key(s) match baseline"}));
  EXPECT_FALSE(account().error.has_value());
  EXPECT_GT(with_state([](GuardState& s) { return *s.last_good_pass; }), kLongAgo);
}

TEST_F(WatcherTest, TakeoverSurvivesAnOutageWithoutNewReports) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  pass();
  answer(reply_with({test::kKeyC}));
  pass();
  new_feed();
  answer_raw(503, "busy");
  pass();
  EXPECT_EQ(account().status, AccountStatus::Takeover);
  EXPECT_TRUE(new_feed().empty());
  answer(reply_with({test::kKeyC}));
  pass();
  EXPECT_EQ(account().status, AccountStatus::Takeover);
  EXPECT_TRUE(new_feed().empty());
  EXPECT_EQ(with_state([](GuardState& s) { return s.takeovers; }), 1u);
}

TEST_F(WatcherTest, TenChangesShowSixInTheFeedAndAllInTheLog) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  pass();
  new_feed();
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) keys.push_back("PUB_K1_FAKE" + std::to_string(i));
  keys.push_back(test::kKeyB);
  answer(reply_with(keys));
  pass();
  const auto feed = new_feed();
  ASSERT_EQ(feed.size(), 7u);
  EXPECT_EQ(feed[0], "tamp @alice · AUTHORITY CHANGED — 10 change(s) vs baseline");
  EXPECT_EQ(feed[6], "tamp @alice · + active · key PUB_K1_FAKE5 · w1");
  const auto log = log_messages(alert_log());
  ASSERT_EQ(log.size(), 1u);
  std::string joined;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) joined += " | ";
    joined += "+ active · key PUB_K1_FAKE" + std::to_string(i) + " · w1";
  }
  EXPECT_EQ(log[0], "TAKEOVER @alice: " + joined);
}

TEST_F(WatcherTest, NotificationTextIsEscaped) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  pass();
  answer(reply_with({test::kKeyB}, "ev\"il\\x"));
  pass();
  const auto calls = notify_.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0],
            "Ferrovantis: @alice authority changed\n--\n"
            "+ ev'ilx · key " +
                test::kKeyB +
                " · w1\n"
                "+ ev'ilx ← owner · threshold 1\n"
                "− active · key " +
                test::kKeyB +
                " · w1\n"
                "− active ← owner · threshold 1");

  EXPECT_EQ(sanitize_for_notification("a\"b\\c'd"), "a'bc'd");
  const auto note = build_takeover_notification("bob", {"+ x\"y", "− \\z"}, true);
  EXPECT_EQ(note.applescript,
            "display notification \"+ x'y\n− z\" with title \"Ferrovantis: @bob authority "
            "changed\"");

  // A permission padded past every limit: far more lines than one program argument may hold.
  std::vector<std::string> many;
  for (int i = 0; i < 16'000; ++i)
    many.push_back("+ active · linked eosio.token::t" + std::to_string(i));
  const auto padded = build_takeover_notification("bob", many, true);
  EXPECT_LT(padded.body.size(), 4096u);
  EXPECT_EQ(std::count(padded.body.begin(), padded.body.end(), '\n'), 20);
  EXPECT_TRUE(padded.body.starts_with(many[0] + "\n"));
  EXPECT_TRUE(padded.body.ends_with("… and 15980 more change(s): alerts.log lists them all"));
}

TEST_F(WatcherTest, NotFoundAndUnusableReplies) {
  add("alice");
  answer_raw(
      500,
      "{\"error\":{\"what\":\"Account Query Exception\",\"name\":\"account_query_exception\"}}");
  pass();
  pass();
  EXPECT_EQ(new_feed(),
            (std::vector<std::string>{"err @alice · account does not exist on XPR mainnet"}));
  EXPECT_EQ(account().status, AccountStatus::NotFound);
  EXPECT_EQ(account().error, "account does not exist on this network");
  EXPECT_TRUE(account().last_check.has_value());
  // A not-found answer is an answer.
  EXPECT_TRUE(with_state([](GuardState& s) { return s.last_good_pass.has_value(); }));

  answer(json{{"permissions", json::object()}});
  pass();
  pass();
  EXPECT_EQ(new_feed(),
            (std::vector<std::string>{
                "err @alice · unusable chain response — response has no permissions array",
                "err @alice · unusable chain response — response has no permissions array"}));
  EXPECT_EQ(account().status, AccountStatus::NotFound);
  EXPECT_EQ(with_state([](GuardState& s) { return s.rpc_errors; }), 2u);
}

// "{prefix}{i}", built by appending: GCC 12 warns falsely when a short literal is put in front.
std::string numbered(std::string prefix, int i) {
  return prefix.append(std::to_string(i));
}

// A reply that cannot be checked counts as no answer for liveness: an endpoint that answers
// every read with {} must not keep the guard looking live.
TEST_F(WatcherTest, UnusableRepliesLeaveTheWatcherNotLive) {
  struct Case {
    json reply;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), "response has no permissions array"},
      {json::array(), "response has no permissions array"},
      {json{{"permissions", json::array()}}, "account has no permissions"},
  };
  add("alice");
  answer(reply_with({test::kKeyB}));
  pass();
  ASSERT_TRUE(with_state([](GuardState& s) { return watcher_is_live(s); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    new_feed();
    with_state([](GuardState& s) {
      s.last_good_pass = ElapsedClock::now() -
                         std::chrono::seconds(3 * s.interval_secs);  // still inside the window
      return 0;
    });
    const auto stamp = with_state([](GuardState& s) { return *s.last_good_pass; });
    answer(c.reply);
    pass();
    EXPECT_EQ(with_state([](GuardState& s) { return *s.last_good_pass; }), stamp);
    EXPECT_EQ(account().error, c.error);
    EXPECT_EQ(new_feed(),
              (std::vector<std::string>{"err @alice · unusable chain response — " + c.error}));
    // Once the window has passed, the console sees a watcher that is not live.
    with_state([](GuardState& s) {
      s.last_good_pass = ElapsedClock::now() - std::chrono::seconds(3 * s.interval_secs + 16);
      return 0;
    });
    pass();
    EXPECT_FALSE(with_state([](GuardState& s) { return watcher_is_live(s); }));
    EXPECT_EQ(account().error, c.error);
  }

  // An account never read before: no good pass at all.
  add("bob");
  with_state([](GuardState& s) {
    s.accounts.erase(s.accounts.begin());
    s.last_good_pass.reset();
    return 0;
  });
  answer(json::object());
  pass();
  EXPECT_FALSE(with_state([](GuardState& s) { return s.last_good_pass.has_value(); }));
  EXPECT_EQ(account("bob").status, AccountStatus::Pending);
  EXPECT_EQ(account("bob").error, "response has no permissions array");

  // A usable reply makes it live again.
  answer(reply_with({test::kKeyB}));
  pass();
  EXPECT_TRUE(with_state([](GuardState& s) { return watcher_is_live(s); }));
}

const std::string kBeyond = " — more than this program can check in full";

// `reply` with `n` linked actions on its active permission.
json with_linked_actions(json reply, int n) {
  json linked = json::array();
  for (int i = 0; i < n; ++i) linked.push_back({{"account", numbered("c", i)}, {"action", "x"}});
  reply["permissions"][1]["linked_actions"] = linked;
  return reply;
}

// A reply padded past a limit is a reply the chain gave: against a baseline it is a takeover like
// any other, seen in the pass that reads it, and the watcher stays live.
TEST_F(WatcherTest, AKeySwapPaddedPastTheLimitIsATakeoverWithinOnePass) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  with_state([](GuardState& s) {
    s.signer = SignerInfo{*parse_public_key(test::kKeyR1), kPinOnce, kTouchNever};
    s.rotation_settings["alice"] =
        RotationSettings{{*parse_public_key(test::kKeyF)}, RotationMode::Auto};
    return 0;
  });
  pass();
  new_feed();
  const std::size_t ledger_before = ledger_count();

  answer(with_linked_actions(reply_with({test::kKeyC}), 65));
  with_state([](GuardState& s) {
    s.last_good_pass = kLongAgo;
    return 0;
  });
  pass();
  const WatchedAccount alice = account();
  EXPECT_EQ(alice.status, AccountStatus::Takeover);
  ASSERT_EQ(alice.changes.size(), 1u + 1u + 1u + 64u);
  // The keys first, then the note, then the padding.
  EXPECT_EQ(alice.changes[0], "+ active · key " + test::kKeyC + " · w1");
  EXPECT_EQ(alice.changes[1], "− active · key " + test::kKeyB + " · w1");
  EXPECT_EQ(alice.changes[2], "+ permission active has more than 64 linked actions" + kBeyond);
  EXPECT_EQ(alice.changes.back(), "+ active · linked c9::x");
  EXPECT_FALSE(alice.error.has_value());
  const auto feed = new_feed();
  ASSERT_GE(feed.size(), 4u);
  EXPECT_EQ(feed[0], "tamp @alice · AUTHORITY CHANGED — 67 change(s) vs baseline");
  EXPECT_EQ(feed[1], "tamp @alice · + active · key " + test::kKeyC + " · w1");
  EXPECT_EQ(feed[3], "tamp @alice · + permission active has more than 64 linked actions" + kBeyond);
  // Queued for automatic rotation, which this slot refuses.
  EXPECT_EQ(feed.back(),
            "err @alice · auto-rotation refused — Auto rotation needs an unattended YubiKey slot — "
            "not rotating");
  EXPECT_EQ(ledger_count(), ledger_before + 1);
  EXPECT_EQ(with_state([](GuardState& s) { return s.takeovers; }), 1u);
  EXPECT_EQ(with_state([](GuardState& s) { return s.rpc_errors; }), 0u);
  EXPECT_GT(with_state([](GuardState& s) { return *s.last_good_pass; }), kLongAgo);
  const auto log = log_messages(alert_log());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(
      log[0].rfind("TAKEOVER @alice: + active · key " + test::kKeyC + " · w1 | − active · key " +
                       test::kKeyB + " · w1 | + permission active has more than 64 linked " +
                       "actions" + kBeyond + " | + active · linked c0::x | ",
                   0),
      0u);
  const auto calls = notify_.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("Ferrovantis: @alice authority changed\n--\n+ active · key " +
                               test::kKeyC + " · w1\n− active · key " + test::kKeyB +
                               " · w1\n+ permission active has more than 64 linked actions",
                           0),
            0u)
      << calls[0];

  // The same reading again: nothing new.
  pass();
  EXPECT_TRUE(new_feed().empty());
  EXPECT_EQ(with_state([](GuardState& s) { return s.takeovers; }), 1u);
  EXPECT_EQ(
      account().beyond_limit,
      (std::vector<std::string>{"permission active has more than 64 linked actions" + kBeyond}));

  // Only the padding: still a takeover, with the note as its one change.
  answer(with_linked_actions(reply_with({test::kKeyB}), 65));
  pass();
  EXPECT_EQ(account().status, AccountStatus::Takeover);
  EXPECT_EQ(account().changes.size(), 65u);
  EXPECT_EQ(with_state([](GuardState& s) { return s.takeovers; }), 2u);
}

// An honest account over the limit is never sealed and says why once. The chain answered, so it
// blinds no other account (the pass still counts as one in which every account answered); but
// nothing is compared for it, so on its own it never makes the guard live or armed.
TEST_F(WatcherTest, AnAccountOverTheLimitWithoutABaselineIsUnguardedAndBlindsNoOther) {
  add("alice");
  with_state([](GuardState& s) {
    s.signer = SignerInfo{*parse_public_key(test::kKeyR1), kPinNever, kTouchNever};
    return 0;
  });
  const json beyond = with_linked_actions(reply_with({test::kKeyB}), 65);
  answer(beyond);
  for (int i = 0; i < 3; ++i) pass();
  const WatchedAccount alice = account();
  EXPECT_FALSE(alice.baseline.has_value());
  EXPECT_EQ(alice.status, AccountStatus::Unguarded);
  EXPECT_EQ(account_status_name(alice.status), "unguarded");
  EXPECT_EQ(alice.error, "permission active has more than 64 linked actions" + kBeyond);
  EXPECT_EQ(new_feed(),
            (std::vector<std::string>{"err @alice · baseline not sealed — permission active has "
                                      "more than 64 linked actions" +
                                      kBeyond}));
  EXPECT_TRUE(with_state([](GuardState& s) { return s.last_good_pass.has_value(); }));
  EXPECT_FALSE(with_state([](GuardState& s) { return watcher_is_live(s); }));
  EXPECT_EQ(with_state([](GuardState& s) { return s.posture; }), Posture::ObserveOnly);
  EXPECT_EQ(with_state([](GuardState& s) { return s.rpc_errors; }), 0u);
  EXPECT_FALSE(fs::exists(data_.path() / "baselines.json"));

  // Another account compared with its baseline: the guard is live and armed; alice stays as she
  // was, told once.
  add("bob");
  server_.set_replies(kGetAccount, {{200, beyond.dump()}, {200, reply_with({test::kKeyB}).dump()}});
  pass();
  EXPECT_EQ(account("bob").status, AccountStatus::Clear);
  EXPECT_EQ(account().status, AccountStatus::Unguarded);
  EXPECT_TRUE(with_state([](GuardState& s) { return watcher_is_live(s); }));
  EXPECT_EQ(with_state([](GuardState& s) { return s.posture; }), Posture::HotArmed);
  for (const auto& line : new_feed()) EXPECT_FALSE(line.starts_with("err ")) << line;
  // bob gone: nothing is compared any more.
  with_state([](GuardState& s) {
    s.accounts.pop_back();
    return 0;
  });
  server_.set_reply(kGetAccount, {200, beyond.dump()});
  pass();
  EXPECT_FALSE(with_state([](GuardState& s) { return watcher_is_live(s); }));
  EXPECT_EQ(with_state([](GuardState& s) { return s.posture; }), Posture::ObserveOnly);

  // Within the limit again: sealed as usual.
  answer(with_linked_actions(reply_with({test::kKeyB}), 64));
  pass();
  EXPECT_EQ(account().status, AccountStatus::Clear);
  EXPECT_TRUE(account().baseline.has_value());
  EXPECT_TRUE(account().beyond_limit.empty());
}

// A rotation seen on chain that leaves part of the account beyond the limit is confirmed but not
// sealed: the account stays a takeover, without a new alert.
TEST_F(WatcherTest, AConfirmedRotationBeyondTheLimitIsNotSealed) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  pass();
  const json rotated = with_linked_actions(reply_with({test::kKeyE}), 65);
  const auto expected = read_authority(rotated);
  ASSERT_TRUE(expected.ok());
  const Fingerprint baseline = *account().baseline;
  with_state([&](GuardState& s) {
    s.accounts[0].status = AccountStatus::Takeover;
    s.accounts[0].changes = {"+ x"};
    s.accounts[0].pending =
        PendingRotation{std::string(64, 'b'), expected->lines, ElapsedClock::now()};
    return 0;
  });
  new_feed();
  const std::size_t ledger_before = ledger_count();
  answer(rotated);
  pass();
  EXPECT_EQ(new_feed(), (std::vector<std::string>{
                            "err @alice · ROTATION CONFIRMED ON-CHAIN — not sealed as baseline: "
                            "permission active has more than 64 linked actions" +
                            kBeyond}));
  EXPECT_FALSE(account().pending.has_value());
  EXPECT_EQ(account().baseline, baseline);
  EXPECT_EQ(account().status, AccountStatus::Takeover);
  EXPECT_EQ(account().changes[0], "+ active · key " + test::kKeyE + " · w1");
  EXPECT_EQ(account().changes[2], "+ permission active has more than 64 linked actions" + kBeyond);
  EXPECT_EQ(ledger_count(), ledger_before + 1);
  EXPECT_EQ(log_messages(alert_log()).back(),
            "ROTATION CONFIRMED @alice trx=" + std::string(64, 'b'));
  pass();
  EXPECT_TRUE(new_feed().empty());
  EXPECT_EQ(with_state([](GuardState& s) { return s.takeovers; }), 0u);
}

// Padding never pushes the change that matters out of the six feed lines: keys, accounts, waits
// and thresholds come first, then what lies beyond the limits, then linked actions, each group
// in the usual order (added lines, then removed ones). The alert log keeps every line.
TEST_F(WatcherTest, ChangeLinesPutTheAuthorityBeforeLinkedActions) {
  add("alice");
  const json baseline = with_linked_actions(reply_with({test::kKeyB}), 2);
  answer(baseline);
  pass();

  // The owner's key swapped, with the active permission (which sorts first) padded past the
  // limit.
  json swapped = with_linked_actions(reply_with({test::kKeyB}), 65);
  swapped["permissions"][0]["required_auth"]["keys"][0]["key"] = test::kKeyD;
  // The owner's threshold, accounts and waits changed, with one more linked action on active.
  json widened = with_linked_actions(reply_with({test::kKeyB}), 3);
  json& owner = widened["permissions"][0]["required_auth"];
  owner["threshold"] = 2;
  owner["accounts"] =
      json::array({{{"permission", {{"actor", "bob"}, {"permission", "active"}}}, {"weight", 1}}});
  owner["waits"] = json::array({{{"wait_sec", 60}, {"weight", 1}}});

  std::vector<std::string> padding;
  for (int i = 2; i < 64; ++i) padding.push_back("+ active · linked " + numbered("c", i) + "::x");
  std::sort(padding.begin(), padding.end());
  std::vector<std::string> swap_changes = {
      "+ owner · key " + test::kKeyD + " · w1",
      "− owner · key " + test::kKeyA + " · w1",
      "+ permission active has more than 64 linked actions" + kBeyond,
  };
  swap_changes.insert(swap_changes.end(), padding.begin(), padding.end());

  const struct {
    const char* what;
    json reply;
    std::vector<std::string> changes;
  } cases[] = {
      {"a key swap padded", swapped, swap_changes},
      {"accounts, waits and thresholds",
       widened,
       {
           "+ owner · account bob@active · w1",
           "+ owner · wait 60s · w1",
           "+ owner ← (root) · threshold 2",
           "− owner ← (root) · threshold 1",
           "+ active · linked c2::x",
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    new_feed();
    answer(c.reply);
    pass();
    EXPECT_EQ(account().changes, c.changes);
    const auto feed = new_feed();
    const std::size_t shown = std::min<std::size_t>(c.changes.size(), 6);
    ASSERT_GE(feed.size(), shown + 1);
    for (std::size_t i = 0; i < shown; ++i) EXPECT_EQ(feed[i + 1], "tamp @alice · " + c.changes[i]);
    std::string joined;
    for (const auto& line : c.changes) joined += (joined.empty() ? "" : " | ") + line;
    EXPECT_EQ(log_messages(alert_log()).back(), "TAKEOVER @alice: " + joined);
  }
}

// A reply past the 512 KiB cap: an answer of the chain that cannot be checked in full.
std::string too_large_reply() {
  json reply = with_linked_actions(reply_with({test::kKeyC}), 20000);
  std::string body = reply.dump();
  EXPECT_GT(body.size(), 512u * 1024);
  return body;
}

const std::string kTooLarge =
    "+ reply is larger than 512 KiB — more than this program can check in full";

// Against a baseline it is a takeover whose one change line says why; the watcher stays live,
// and nothing about the owner is decided from it.
TEST_F(WatcherTest, AReplyPastTheCapIsATakeoverAgainstABaseline) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  with_state([](GuardState& s) {
    s.signer = SignerInfo{*parse_public_key(test::kKeyR1), kPinOnce, kTouchNever};
    return 0;
  });
  RotationHooks hooks;
  hooks.enrolment = [](const GuardLock&, const json&, const SignerInfo&) { return kEnrolledYes; };
  context_.hooks = hooks;
  pass();
  ASSERT_EQ(account().enrolled, kEnrolledYes);
  new_feed();
  const std::size_t ledger_before = ledger_count();
  with_state([](GuardState& s) {
    s.last_good_pass = kLongAgo;
    return 0;
  });

  answer_raw(200, too_large_reply());
  pass();
  const WatchedAccount alice = account();
  EXPECT_EQ(alice.status, AccountStatus::Takeover);
  EXPECT_EQ(alice.changes, (std::vector<std::string>{kTooLarge}));
  EXPECT_FALSE(alice.error.has_value());
  EXPECT_EQ(alice.enrolled, kEnrolledUnknown);
  EXPECT_EQ(alice.beyond_limit, (std::vector<std::string>{std::string(kReplyTooLarge)}));
  EXPECT_EQ(new_feed(), (std::vector<std::string>{
                            "tamp @alice · AUTHORITY CHANGED — 1 change(s) vs baseline",
                            "tamp @alice · " + kTooLarge,
                        }));
  EXPECT_EQ(log_messages(alert_log()), (std::vector<std::string>{"TAKEOVER @alice: " + kTooLarge}));
  EXPECT_EQ(notify_.wait_for_calls(1),
            (std::vector<std::string>{"Ferrovantis: @alice authority changed\n--\n" + kTooLarge}));
  EXPECT_EQ(ledger_count(), ledger_before + 1);
  with_state([&](GuardState& s) {
    EXPECT_EQ(s.takeovers, 1u);
    EXPECT_EQ(s.rpc_errors, 0u);
    EXPECT_GT(*s.last_good_pass, kLongAgo);
    EXPECT_EQ(s.endpoint, server_.base_url());
    return 0;
  });

  // Seen again: nothing new. Back to the baseline: restored.
  pass();
  EXPECT_TRUE(new_feed().empty());
  answer(reply_with({test::kKeyB}));
  pass();
  EXPECT_EQ(new_feed(), (std::vector<std::string>{"seal @alice · authority back to baseline"}));
  EXPECT_EQ(account().enrolled, kEnrolledYes);
}

// Without a baseline it is never sealed, says why once, and blinds no other account.
TEST_F(WatcherTest, AReplyPastTheCapIsNeverSealed) {
  add("alice");
  add("bob");
  server_.set_replies(kGetAccount, {{200, too_large_reply()},
                                    {200, reply_with({test::kKeyB}).dump()},
                                    {200, too_large_reply()},
                                    {200, reply_with({test::kKeyB}).dump()}});
  pass();
  pass();
  EXPECT_FALSE(account().baseline.has_value());
  EXPECT_EQ(account().status, AccountStatus::Unguarded);
  EXPECT_EQ(account().error, std::string(kReplyTooLarge));
  EXPECT_EQ(account("bob").status, AccountStatus::Clear);
  EXPECT_EQ(new_feed(), (std::vector<std::string>{
                            "err @alice · baseline not sealed — " + std::string(kReplyTooLarge),
                            "seal @bob · baseline sealed — 4 authority entries recorded",
                            "watch @bob · authority intact · 2 key(s) match baseline",
                        }));
  EXPECT_TRUE(with_state([](GuardState& s) { return watcher_is_live(s); }));
  EXPECT_EQ(test::read_text(data_.path() / "baselines.json").find("alice"), std::string::npos);
}

// The account named by each request the endpoint received, in order.
std::vector<std::string> names_read(const LoopbackHttpServer& server) {
  std::vector<std::string> names;
  for (const auto& request : server.requests()) {
    names.push_back(json::parse(request.body).at("account_name").get<std::string>());
  }
  return names;
}

// Once no endpoint responds at all for one account, the rest of the pass is not read: each
// account would only wait out the same time-outs. Any response, an error included, is an answer
// about that account and stops nothing.
TEST_F(WatcherTest, AReadThatNoEndpointAnsweredEndsThePass) {
  const struct {
    const char* what;
    ScriptedReply first;
    bool rest_read;
  } cases[] = {
      {"no reply", ScriptedReply::no_reply(), false},
      {"a body that broke off", ScriptedReply::broken_body(200, reply_with({}).dump()), false},
      {"an error reply", {502, "bad gateway"}, true},
      {"a reply that is not JSON", {200, "<html>"}, true},
  };
  const std::vector<std::string> names = {"alice", "bob", "carol"};
  // A fresh connection for every read: a kept one that closes without a reply is retried.
  server_.set_connection_policy(test::ConnectionPolicy::CloseAnnounced);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    with_state([](GuardState& s) {
      s.accounts.clear();
      s.rpc_errors = s.checks = 0;
      return 0;
    });
    for (const auto& name : names) add(name);
    context_.first_account.clear();
    server_.clear_replies();
    // Read once: an account never read is read itself, whatever the pass found before it.
    answer(reply_with({test::kKeyB}));
    pass();
    with_state([](GuardState& s) {
      s.rpc_errors = s.checks = 0;
      return 0;
    });
    server_.set_replies(kGetAccount, {c.first, {200, reply_with({test::kKeyB}).dump()}});
    const std::size_t before = server_.total_requests();
    new_feed();
    pass();
    EXPECT_EQ(server_.total_requests() - before, c.rest_read ? 3u : 1u);
    const std::string why = *account("alice").error;
    EXPECT_EQ(account("alice").status, AccountStatus::Unreachable);
    for (const char* name : {"bob", "carol"}) {
      const WatchedAccount other = account(name);
      if (c.rest_read) {
        EXPECT_EQ(other.status, AccountStatus::Clear) << name;
        continue;
      }
      EXPECT_EQ(other.status, AccountStatus::Unreachable) << name;
      EXPECT_EQ(other.error, why + " (not read this pass: no endpoint answered for @alice)");
    }
    with_state([&](GuardState& s) {
      // Only reads count.
      EXPECT_EQ(s.checks, c.rest_read ? 3u : 1u);
      EXPECT_EQ(s.rpc_errors, 1u);
      return 0;
    });
    if (c.rest_read) continue;
    EXPECT_EQ(new_feed(), (std::vector<std::string>{
                              "err @alice · chain unreachable — " + why,
                              "err @bob · chain unreachable — " + why +
                                  " (not read this pass: no endpoint answered for @alice)",
                              "err @carol · chain unreachable — " + why +
                                  " (not read this pass: no endpoint answered for @alice)",
                          }));
    // The next pass reads again, starting with the first account left unread.
    pass();
    for (const auto& name : names) EXPECT_EQ(account(name).status, AccountStatus::Clear) << name;
    const auto read = names_read(server_);
    EXPECT_EQ(std::vector<std::string>(read.end() - 3, read.end()),
              (std::vector<std::string>{"bob", "carol", "alice"}));
  }
}

// An account whose reads always fail without a response leaves no other account unread: each
// pass starts after the last account that no endpoint answered.
TEST_F(WatcherTest, OneAccountThatNeverGetsAnAnswerBlindsNoOther) {
  for (const char* name : {"alice", "bob", "carol"}) add(name);
  server_.set_connection_policy(test::ConnectionPolicy::CloseAnnounced);
  const ScriptedReply good{200, reply_with({test::kKeyB}).dump()};
  const ScriptedReply none = ScriptedReply::no_reply();
  server_.set_reply(kGetAccount, good);
  pass();  // each is read once
  // alice, then bob, carol and alice in every later pass; the last reply stays.
  server_.set_replies(kGetAccount, {none, good, good, none, good, good, none});
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(names_read(server_),
            (std::vector<std::string>{"alice", "bob", "carol", "alice", "bob", "carol", "alice",
                                      "bob", "carol", "alice"}));
  EXPECT_EQ(account("alice").status, AccountStatus::Unreachable);
  EXPECT_EQ(account("bob").status, AccountStatus::Clear);
  EXPECT_EQ(account("carol").status, AccountStatus::Clear);
  EXPECT_FALSE(account("bob").error.has_value());

  // An account removed meanwhile is skipped as the first one.
  with_state([](GuardState& s) {
    s.accounts.erase(s.accounts.begin() + 1);
    return 0;
  });
  server_.set_reply(kGetAccount, good);
  pass();
  const auto read = names_read(server_);
  EXPECT_EQ(std::vector<std::string>(read.end() - 2, read.end()),
            (std::vector<std::string>{"alice", "carol"}));
}

TEST_F(WatcherTest, CountersStayAtTheirLargestValue) {
  add("alice");
  with_state([](GuardState& s) {
    s.checks = s.takeovers = s.rpc_errors = UINT64_MAX;
    return 0;
  });
  answer_raw(502, "down");
  pass();
  answer(reply_with({test::kKeyB}));
  pass();
  answer(json{{"permissions", json::array()}});
  pass();
  answer(reply_with({test::kKeyC}));
  pass();
  EXPECT_EQ(account().status, AccountStatus::Takeover);
  with_state([](GuardState& s) {
    EXPECT_EQ(s.checks, UINT64_MAX);
    EXPECT_EQ(s.takeovers, UINT64_MAX);
    EXPECT_EQ(s.rpc_errors, UINT64_MAX);
    return 0;
  });
}

// The agent keeps its connections: a pass over several accounts opens one connection to each
// endpoint it uses, and the next pass opens none. The failing endpoint is asked once a pass.
TEST_F(WatcherTest, OnePassOneConnectionPerEndpointUsed) {
  LoopbackHttpServer failing;
  LoopbackHttpServer unused;
  failing.set_reply(kGetAccount, {503, "busy"});
  unused.set_reply(kGetAccount, {200, reply_with({test::kKeyB}).dump()});
  context_.endpoints = {failing.base_url(), server_.base_url(), unused.base_url()};
  const std::vector<std::string> names = {"alice", "bob", "carol", "dave", "erin"};
  for (const auto& name : names) add(name);
  answer(reply_with({test::kKeyB}));

  for (int round = 1; round <= 2; ++round) {
    pass();
    for (const auto& name : names) EXPECT_EQ(account(name).status, AccountStatus::Clear) << name;
    // Every pass starts with the failing endpoint, and asks it no more once it has failed.
    EXPECT_EQ(failing.request_count(kGetAccount), static_cast<std::size_t>(round));
    EXPECT_EQ(server_.request_count(kGetAccount), names.size() * round);
    EXPECT_EQ(failing.connection_count(), 1u);
    EXPECT_EQ(server_.connection_count(), 1u);
    EXPECT_EQ(unused.connection_count(), 0u);
  }
  EXPECT_EQ(with_state([](GuardState& s) { return s.rpc_errors; }), 0u);
}

// An endpoint that closes the connection after every reply, saying so or not, costs a new
// connection per read and nothing else: no read turns unreachable.
TEST_F(WatcherTest, AnEndpointThatClosesEveryConnectionStillGivesCleanPasses) {
  const std::vector<std::string> names = {"alice", "bob", "carol", "dave"};
  for (const auto& name : names) add(name);
  answer(reply_with({test::kKeyB}));
  std::size_t reads = 0;
  for (const auto policy :
       {test::ConnectionPolicy::CloseAnnounced, test::ConnectionPolicy::CloseSilently,
        test::ConnectionPolicy::KeepOpen, test::ConnectionPolicy::CloseSilently}) {
    server_.set_connection_policy(policy);
    for (int round = 0; round < 2; ++round) {
      pass();
      reads += names.size();
      for (const auto& name : names) {
        EXPECT_EQ(account(name).status, AccountStatus::Clear) << name;
        EXPECT_FALSE(account(name).error.has_value()) << *account(name).error;
      }
    }
  }
  EXPECT_EQ(server_.request_count(kGetAccount), reads);
  // One per read while the endpoint closes them; one for all the reads while it keeps it, which
  // then serves the first read after it starts closing them again.
  EXPECT_EQ(server_.connection_count(), 8u + 8u + 1u + 7u);
  EXPECT_EQ(with_state([](GuardState& s) { return s.rpc_errors; }), 0u);
  for (const auto& line : new_feed()) EXPECT_FALSE(line.starts_with("err ")) << line;
}

// `reply` as a node at head block `head` gives it.
json at_head(json reply, std::uint64_t head) {
  reply["head_block_num"] = head;
  reply["head_block_time"] = "2026-01-01T00:00:00.000";
  return reply;
}

// Whatever makes an endpoint serve a read badly, it goes behind the one that answers for the
// rest of the pass: a pass asks it once, not once per account, and the next pass starts with it
// again, the operator's first choice.
TEST_F(WatcherTest, AnEndpointThatServesBadlyGoesBehindForTheRestOfThePass) {
  std::string cut_blanks = "{}";
  cut_blanks.append(600 * 1024, ' ');
  const json current = at_head(reply_with({test::kKeyB}), 100);
  const struct {
    const char* what;
    ScriptedReply reply;
    bool ends_the_read;  // its reply is the one the account is read from
  } cases[] = {
      {"an error reply", {503, "busy"}, false},
      {"no reply", ScriptedReply::no_reply(), false},
      {"a body that broke off", ScriptedReply::broken_body(200, reply_with({}).dump()), false},
      {"a reply that is not JSON", {200, "<html>"}, false},
      {"a reply that cannot be checked", {200, "{}"}, true},
      {"blanks past the cap", {200, cut_blanks}, false},
      {"a not-found vote beside a reply", {500, "unknown key"}, false},
      {"a reply from behind the chain",
       {200, at_head(reply_with({test::kKeyC}), 99).dump()},
       false},
      {"a slow answer",
       ScriptedReply::slow(kSlowAnswer + std::chrono::milliseconds(500), 200, current.dump()),
       true},
  };
  const std::vector<std::string> names = {"alice", "bob", "carol", "dave"};
  for (const auto& name : names) add(name);
  answer(current);
  pass();  // sealed at head block 100
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackHttpServer failing;
    failing.set_connection_policy(test::ConnectionPolicy::CloseAnnounced);
    failing.set_reply(kGetAccount, c.reply);
    context_.endpoints = {failing.base_url(), server_.base_url()};
    const std::size_t before = server_.requests().size();
    pass();
    pass();
    for (const auto& name : names) EXPECT_EQ(account(name).status, AccountStatus::Clear) << name;
    // The first account of each pass, and nothing after it.
    EXPECT_EQ(names_read(failing), (std::vector<std::string>{"alice", "alice"}));
    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round) {
      for (const auto& name : names) {
        if (name != "alice" || !c.ends_the_read) expected.push_back(name);
      }
    }
    const auto read = names_read(server_);
    EXPECT_EQ(
        std::vector<std::string>(read.begin() + static_cast<std::ptrdiff_t>(before), read.end()),
        expected);
  }
  EXPECT_EQ(with_state([](GuardState& s) { return s.takeovers; }), 0u);
}

// An endpoint that answers keeps its place, also with a reply too large to check or past a limit
// (the chain's answer, told as such) and at a head block no older than one already read.
TEST_F(WatcherTest, AnEndpointThatAnswersKeepsItsPlace) {
  LoopbackHttpServer second;
  second.set_reply(kGetAccount, {503, "busy"});
  context_.endpoints = {server_.base_url(), second.base_url()};
  const std::vector<std::string> names = {"alice", "bob", "carol"};
  for (const auto& name : names) add(name);
  const ScriptedReply at_100{200, at_head(reply_with({test::kKeyB}), 100).dump()};
  server_.set_replies(kGetAccount,
                      {{200, too_large_reply()},
                       {200, with_linked_actions(reply_with({test::kKeyB}), 65).dump()},
                       at_100,
                       at_100});
  pass();
  EXPECT_EQ(account("alice").status, AccountStatus::Unguarded);
  EXPECT_EQ(account("bob").status, AccountStatus::Unguarded);
  pass();
  EXPECT_EQ(names_read(server_),
            (std::vector<std::string>{"alice", "bob", "carol", "alice", "bob", "carol"}));
  // Asked only when no reply that parses came first: the cut one counts only then.
  EXPECT_EQ(names_read(second), (std::vector<std::string>{"alice"}));
  for (const auto& name : names) EXPECT_EQ(account(name).status, AccountStatus::Clear) << name;
}

// Each pass starts again with the first endpoint: one that failed once is the first one asked
// in the next pass, so a second endpoint that falls behind cannot keep answering for it.
TEST_F(WatcherTest, EveryPassStartsAgainWithTheFirstEndpoint) {
  LoopbackHttpServer second;
  second.set_reply(kGetAccount, {200, reply_with({test::kKeyB}).dump()});
  context_.endpoints = {server_.base_url(), second.base_url()};
  const std::vector<std::string> names = {"alice", "bob", "carol"};
  for (const auto& name : names) add(name);
  const ScriptedReply first_reply{200, reply_with({test::kKeyB}).dump()};
  server_.set_replies(kGetAccount, {{503, "busy"}, first_reply});
  pass();
  EXPECT_EQ(names_read(server_), (std::vector<std::string>{"alice"}));
  EXPECT_EQ(names_read(second), names);
  for (int round = 2; round <= 3; ++round) {
    pass();
    EXPECT_EQ(server_.requests().size(), 1 + names.size() * static_cast<std::size_t>(round - 1));
    EXPECT_EQ(second.requests().size(), names.size());
  }
  for (const auto& name : names) EXPECT_EQ(account(name).status, AccountStatus::Clear) << name;

  // The first endpoint fails once more, then answers a changed authority: told in the next pass.
  second.set_replies(kGetAccount, {{200, reply_with({test::kKeyB}).dump()}});
  server_.set_replies(kGetAccount, {{503, "busy"}, {200, reply_with({test::kKeyC}).dump()}});
  pass();
  EXPECT_EQ(account("alice").status, AccountStatus::Clear);  // read from the second one
  pass();
  for (const auto& name : names) EXPECT_EQ(account(name).status, AccountStatus::Takeover) << name;
}

// A reply from a head block below the one at which the account was already read in this run is
// not the chain's current state: it is not compared, so it neither ends nor raises a takeover,
// and when no endpoint gives a current one the account is unreachable, saying which endpoint is
// behind and at which block.
TEST_F(WatcherTest, AReplyFromBehindTheChainIsNeverCompared) {
  LoopbackHttpServer stale;
  context_.endpoints = {server_.base_url(), stale.base_url()};
  add("alice");
  add("bob");
  answer(at_head(reply_with({test::kKeyB}), 100));
  pass();
  // The second endpoint stops following the chain at block 100; the authority changes at 101.
  stale.set_reply(kGetAccount, {200, at_head(reply_with({test::kKeyB}), 100).dump()});
  answer(at_head(reply_with({test::kKeyC}), 101));
  pass();
  ASSERT_EQ(account().status, AccountStatus::Takeover);
  ASSERT_EQ(log_messages(alert_log()).size(), 2u);  // alice's and bob's takeovers
  new_feed();
  with_state([](GuardState& s) {
    s.last_good_pass = kLongAgo;
    return 0;
  });

  // The first endpoint fails once for each: the old authority is not taken for a restored one.
  const std::string why =
      stale.base_url() + ": stale reply at head block 100, behind block 101 " + "already read";
  server_.set_replies(
      kGetAccount,
      {{503, "busy"}, {503, "busy"}, {200, at_head(reply_with({test::kKeyC}), 102).dump()}});
  pass();
  for (const char* name : {"alice", "bob"}) {
    const WatchedAccount read = account(name);
    EXPECT_EQ(read.status, AccountStatus::Takeover) << name;
    EXPECT_EQ(read.error, why) << name;
    EXPECT_FALSE(read.changes.empty()) << name;
  }
  EXPECT_TRUE(new_feed().empty());  // a takeover stays one while the chain cannot be read
  EXPECT_EQ(log_messages(alert_log()).size(), 2u);  // no RESTORED
  EXPECT_EQ(with_state([](GuardState& s) { return *s.last_good_pass; }), kLongAgo);
  EXPECT_EQ(stale.requests().size(), 2u);

  // The next pass reads the first endpoint again: the same takeover, nothing told anew.
  pass();
  EXPECT_EQ(account().status, AccountStatus::Takeover);
  EXPECT_FALSE(account().error.has_value());
  EXPECT_TRUE(new_feed().empty());
  EXPECT_EQ(with_state([](GuardState& s) { return s.takeovers; }), 2u);

  // A clear account read only from behind the chain is unreachable, and told so once.
  with_state([](GuardState& s) {
    find_account(s, "alice")->baseline = s.accounts.front().current;
    find_account(s, "alice")->changes.clear();
    find_account(s, "alice")->status = AccountStatus::Clear;
    return 0;
  });
  with_state([](GuardState& s) {
    s.accounts.pop_back();  // bob goes
    return 0;
  });
  new_feed();
  stale.set_reply(kGetAccount, {200, at_head(reply_with({test::kKeyD}), 101).dump()});
  answer_raw(503, "busy");
  pass();
  pass();
  const std::string behind =
      stale.base_url() + ": stale reply at head block 101, behind block 102 already read";
  EXPECT_EQ(account().status, AccountStatus::Unreachable);
  EXPECT_EQ(account().error, behind);
  EXPECT_EQ(new_feed(), (std::vector<std::string>{"err @alice · chain unreachable — " + behind}));
  EXPECT_EQ(with_state([](GuardState& s) { return s.takeovers; }), 2u);

  // A reply without a head block is taken as before.
  stale.set_reply(kGetAccount, {200, reply_with({test::kKeyC}).dump()});
  pass();
  EXPECT_EQ(account().status, AccountStatus::Clear);
}

// An account cannot be deleted: a sealed one that the chain calls unknown is told once until it
// reads again, is not compared, and keeps the pass from counting as answered.
TEST_F(WatcherTest, ASealedAccountTheChainCallsUnknownIsToldAndNotCompared) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  pass();
  ASSERT_EQ(account().status, AccountStatus::Clear);
  new_feed();
  const std::string told =
      "err @alice · sealed, but XPR mainnet says it does not exist — its authority is not "
      "compared";
  const std::string logged =
      "UNKNOWN ON CHAIN @alice: sealed, but XPR mainnet says it does not exist; its authority is "
      "not compared";
  const std::string notified =
      "Ferrovantis: @alice unknown to the chain\n--\nXPR mainnet says this sealed account does "
      "not exist, but an account cannot be deleted. Its authority is not compared until the chain "
      "shows it again.";

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    with_state([](GuardState& s) {
      s.last_good_pass = kLongAgo;
      return 0;
    });
    answer_raw(500, "{\"error\":{\"details\":[{\"message\":\"unknown key (name): alice\"}]}}");
    pass();
    pass();
    const WatchedAccount alice = account();
    EXPECT_EQ(alice.status, AccountStatus::NotFound);
    EXPECT_EQ(alice.error, std::string(kUnknownSealedAccount));
    EXPECT_TRUE(alice.baseline.has_value());
    EXPECT_EQ(new_feed(), (std::vector<std::string>{told}));
    with_state([](GuardState& s) {
      EXPECT_EQ(s.last_good_pass, kLongAgo);
      EXPECT_FALSE(watcher_is_live(s));
      return 0;
    });
    const auto lines = log_messages(alert_log());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), logged), round);
    const auto calls = notify_.wait_for_calls(static_cast<std::size_t>(round));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), notified), round);

    // It reads again: compared as before, and told afresh the next time.
    answer(reply_with({test::kKeyB}));
    pass();
    EXPECT_EQ(account().status, AccountStatus::Clear);
    EXPECT_FALSE(account().error.has_value());
    new_feed();
  }

  // An open takeover stays open, and is told the same way once.
  answer(reply_with({test::kKeyC}));
  pass();
  ASSERT_EQ(account().status, AccountStatus::Takeover);
  new_feed();
  answer_raw(404, "account_query_exception");
  pass();
  pass();
  EXPECT_EQ(account().status, AccountStatus::Takeover);
  EXPECT_EQ(account().error, std::string(kUnknownSealedAccount));
  EXPECT_EQ(new_feed(), (std::vector<std::string>{told}));
}

// The pass does not speak for an account never read since start-up: it reads it itself, so a
// chain that answers late is not taken for one that is down.
TEST_F(WatcherTest, AnAccountNeverReadIsNotCalledUnreachableOnAnotherAccountsBehalf) {
  for (const char* name : {"alice", "bob", "carol"}) add(name);
  server_.set_connection_policy(test::ConnectionPolicy::CloseAnnounced);
  const ScriptedReply good{200, reply_with({test::kKeyB}).dump()};
  server_.set_replies(kGetAccount, {ScriptedReply::no_reply(), good});
  pass();
  // One account's time-outs end the pass, as for a chain that hangs; the others wait unread.
  EXPECT_EQ(names_read(server_), (std::vector<std::string>{"alice"}));
  EXPECT_EQ(account("alice").status, AccountStatus::Unreachable);
  for (const char* name : {"bob", "carol"}) {
    EXPECT_EQ(account(name).status, AccountStatus::Pending) << name;
  }
  for (const auto& line : new_feed()) {
    EXPECT_EQ(line.find("not read this pass"), std::string::npos) << line;
  }
  pass();
  EXPECT_EQ(names_read(server_), (std::vector<std::string>{"alice", "bob", "carol", "alice"}));
  for (const char* name : {"alice", "bob", "carol"}) {
    EXPECT_EQ(account(name).status, AccountStatus::Clear) << name;
  }
}

TEST_F(WatcherTest, NoEndpointsMeansUnreachable) {
  add("alice");
  context_.endpoints.clear();
  pass();
  EXPECT_EQ(account().error, "no endpoints configured");
  EXPECT_EQ(account().status, AccountStatus::Unreachable);
  EXPECT_FALSE(with_state([](GuardState& s) { return s.last_good_pass.has_value(); }));
}

// The status table: every starting status against every kind of answer.
TEST_F(WatcherTest, StatusTable) {
  enum Answer { kNotFound, kUnreachable, kUnusable, kEqual, kDiffers, kNoBaseline, kBeyond };
  const json baseline_reply = reply_with({test::kKeyB});
  const json other_reply = reply_with({test::kKeyC});
  const Fingerprint baseline = read_authority(baseline_reply)->lines;
  const auto takeover_changes = diff_fingerprints(baseline, read_authority(other_reply)->lines);
  using S = AccountStatus;
  const S expected[6][7] = {
      // not found, unreachable, unusable, equal, differs, no baseline, beyond the limit with no
      // baseline. A sealed takeover the chain calls unknown stays open.
      {S::NotFound, S::Unreachable, S::Pending, S::Clear, S::Takeover, S::Clear, S::Unguarded},
      {S::NotFound, S::Unreachable, S::Clear, S::Clear, S::Takeover, S::Clear, S::Unguarded},
      {S::Takeover, S::Takeover, S::Takeover, S::Clear, S::Takeover, S::Clear, S::Unguarded},
      {S::NotFound, S::Unreachable, S::Unreachable, S::Clear, S::Takeover, S::Clear, S::Unguarded},
      {S::NotFound, S::Unreachable, S::NotFound, S::Clear, S::Takeover, S::Clear, S::Unguarded},
      {S::NotFound, S::Unreachable, S::Unguarded, S::Clear, S::Takeover, S::Clear, S::Unguarded},
  };
  const S froms[6] = {S::Pending, S::Clear, S::Takeover, S::Unreachable, S::NotFound, S::Unguarded};
  for (int f = 0; f < 6; ++f) {
    for (int a = 0; a < 7; ++a) {
      with_state([&](GuardState& s) {
        s.accounts.clear();
        WatchedAccount acc;
        acc.name = "alice";
        acc.status = froms[f];
        if (a != kNoBaseline && a != kBeyond) acc.baseline = baseline;
        if (froms[f] == S::Takeover) acc.changes = takeover_changes;
        s.accounts.push_back(acc);
        return 0;
      });
      switch (a) {
        case kNotFound:
          answer_raw(400, "unknown key");
          break;
        case kUnreachable:
          answer_raw(500, "boom");
          break;
        case kUnusable:
          answer(json{{"permissions", json::array()}});
          break;
        case kEqual:
        case kNoBaseline:
          answer(baseline_reply);
          break;
        case kDiffers:
          answer(other_reply);
          break;
        case kBeyond:
          answer(with_linked_actions(baseline_reply, 65));
          break;
      }
      new_feed();
      pass();
      EXPECT_EQ(account().status, expected[f][a])
          << "from " << account_status_name(froms[f]) << " answer " << a;
      const auto feed = new_feed();
      // A takeover that differs the same way again is not reported again.
      if (a == kDiffers) {
        EXPECT_EQ(feed.empty(), froms[f] == S::Takeover) << account_status_name(froms[f]);
      }
      if (a == kEqual) {
        const bool intact =
            !feed.empty() && feed.back().rfind("watch @alice · authority intact", 0) == 0;
        EXPECT_EQ(intact, froms[f] != S::Takeover) << account_status_name(froms[f]);
      }
    }
  }
}

TEST_F(WatcherTest, PendingRotationConfirmedOrDropped) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  pass();
  const Fingerprint rotated = read_authority(reply_with({test::kKeyE}))->lines;

  // Seen on chain 599 seconds after the broadcast: confirmed and sealed.
  with_state([&](GuardState& s) {
    s.accounts[0].status = AccountStatus::Takeover;
    s.accounts[0].changes = {"+ x"};
    s.accounts[0].pending = PendingRotation{std::string(64, 'a'), rotated,
                                            ElapsedClock::now() - std::chrono::seconds(599)};
    return 0;
  });
  new_feed();
  answer(reply_with({test::kKeyE}));
  pass();
  EXPECT_EQ(new_feed(),
            (std::vector<std::string>{
                "seal @alice · ROTATION CONFIRMED ON-CHAIN — new authority sealed as baseline"}));
  EXPECT_FALSE(account().pending.has_value());
  EXPECT_EQ(account().baseline, rotated);
  EXPECT_EQ(account().status, AccountStatus::Clear);
  EXPECT_TRUE(account().changes.empty());
  EXPECT_EQ(log_messages(alert_log()).back(),
            "ROTATION CONFIRMED @alice trx=" + std::string(64, 'a'));
  EXPECT_NE(test::read_text(data_.path() / "baselines.json").find(test::kKeyE), std::string::npos);

  // Still different after nine minutes: kept, and the reading is compared as usual. (The pass
  // reads the clock again later: the margin keeps a slow pass inside the ten minutes.)
  const Fingerprint expected = read_authority(reply_with({test::kKeyF}))->lines;
  with_state([&](GuardState& s) {
    s.accounts[0].pending = PendingRotation{"0123456789abcdef0123", expected,
                                            ElapsedClock::now() - std::chrono::seconds(540)};
    return 0;
  });
  answer(reply_with({test::kKeyD}));
  pass();
  EXPECT_TRUE(account().pending.has_value());
  EXPECT_EQ(account().status, AccountStatus::Takeover);

  // After 601 seconds: dropped, then the reading is compared with the baseline.
  with_state([&](GuardState& s) {
    s.accounts[0].status = AccountStatus::Clear;
    s.accounts[0].changes.clear();
    s.accounts[0].pending->since = ElapsedClock::now() - std::chrono::seconds(601);
    return 0;
  });
  new_feed();
  pass();
  const auto feed = new_feed();
  ASSERT_GE(feed.size(), 2u);
  EXPECT_EQ(feed[0], "err @alice · rotation 0123456789abcdef… not seen on-chain after 10 min");
  EXPECT_EQ(feed[1], "tamp @alice · AUTHORITY CHANGED — 2 change(s) vs baseline");
  EXPECT_FALSE(account().pending.has_value());
}

TEST_F(WatcherTest, PostureFollowsSignerAndLiveness) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  with_state([](GuardState& s) {
    s.signer = SignerInfo{*parse_public_key(test::kKeyR1), kPinOnce, kTouchNever};
    return 0;
  });
  const std::size_t before = ledger_count();
  pass();
  EXPECT_EQ(with_state([](GuardState& s) { return s.posture; }), Posture::HotArmed);
  const auto feed = new_feed();
  EXPECT_EQ(feed.back(), "seal posture → HOT_ARMED");
  EXPECT_EQ(ledger_count(), before + 1);
  EXPECT_EQ(account().enrolled, kEnrolledUnknown);
  pass();
  EXPECT_EQ(ledger_count(), before + 1);  // no change, no entry

  answer_raw(500, "down");
  with_state([](GuardState& s) {
    s.last_good_pass = kLongAgo;
    return 0;
  });
  pass();
  EXPECT_EQ(with_state([](GuardState& s) { return s.posture; }), Posture::ObserveOnly);
  EXPECT_EQ(new_feed().back(), "seal posture → OBSERVE_ONLY");
}

TEST_F(WatcherTest, AutoModeNeedsAnUnattendedSlot) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  with_state([](GuardState& s) {
    s.signer = SignerInfo{*parse_public_key(test::kKeyR1), kPinOnce, kTouchNever};
    s.rotation_settings["alice"] =
        RotationSettings{{*parse_public_key(test::kKeyF)}, RotationMode::Auto};
    return 0;
  });
  pass();
  answer(reply_with({test::kKeyC}));
  new_feed();
  pass();
  const auto feed = new_feed();
  EXPECT_EQ(feed.back(),
            "err @alice · auto-rotation refused — Auto rotation needs an unattended YubiKey slot — "
            "not rotating");
  EXPECT_FALSE(with_state([](GuardState& s) { return s.rotating.has_value(); }));
}

TEST(WatcherWait, EndsAtOnceWhenCheckNowIsSet) {
  auto guard = make_shared_guard(GuardState{});
  auto lock = guard->lock();
  (*lock)->interval_secs = 3600;
  (*lock)->check_now = true;
  EXPECT_TRUE(wait_for_next_pass(*lock));
  EXPECT_FALSE((*lock)->check_now);
}

// An interval the monotonic clock cannot add: the deadline is now, so the wait ends at once and
// still clears the flag.
TEST(WatcherWait, DeadlineThatOverflowsIsNow) {
  auto guard = make_shared_guard(GuardState{});
  auto lock = guard->lock();
  (*lock)->interval_secs = UINT64_MAX;
  EXPECT_TRUE(wait_for_next_pass(*lock));
  (*lock)->check_now = true;
  EXPECT_TRUE(wait_for_next_pass(*lock));
  EXPECT_FALSE((*lock)->check_now);
}

// The thread: a check request during the wait starts the next pass; a failure in another thread
// while holding the lock ends it, and the end is told where the poisoned state cannot be: the
// alert log and a desktop notification.
TEST_F(WatcherTest, ThreadWakesOnCheckNowAndEndsWhenPoisoned) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  with_state([](GuardState& s) {
    s.interval_secs = 3600;
    return 0;
  });
  ::setenv("FERROVANTIS_RPC", server_.base_url().c_str(), 1);
  std::atomic<bool> ended{false};
  std::thread watcher([&, guard = guard_] {
    run_watcher(guard, RotationHooks{});
    ended = true;
  });
  ASSERT_TRUE(server_.wait_for_requests(kGetAccount, 1));
  {
    auto lock = guard_->lock();
    ASSERT_TRUE(lock);
    (*lock)->check_now = true;
  }
  guard_->notify_all();
  ASSERT_TRUE(server_.wait_for_requests(kGetAccount, 2));

  try {
    auto lock = guard_->lock();
    throw std::runtime_error("a route fails half-way");
  } catch (const std::exception&) {
  }
  watcher.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(guard_->lock().has_value());
  ::unsetenv("FERROVANTIS_RPC");
  EXPECT_EQ(log_messages(alert_log()),
            (std::vector<std::string>{"WATCHER STOPPED: " + std::string(kStateLeftUnusable)}));
  const auto calls = notify_.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "Ferrovantis: the watcher stopped\n--\n" + std::string(kStateLeftUnusable) +
                          ". No account is watched until Ferrovantis is started again.");
}

// The watcher itself fails while it holds the lock (here in the owner check it asks for under
// it): the lock is poisoned, so the stop cannot reach the feed, yet the alert log and a desktop
// notification still say so.
TEST_F(WatcherTest, AThreadThatFailsWhileHoldingTheLockStillSaysSo) {
  struct Case {
    std::function<void()> fail;
    std::string reason;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("out of memory\nsomewhere"); }, "out of memorysomewhere"},
      {[] { throw 7; }, "unknown failure"},
  };
  add("alice");
  answer(reply_with({test::kKeyB}));
  ::setenv("FERROVANTIS_RPC", server_.base_url().c_str(), 1);
  for (const Case& c : cases) {
    test::TempDir data;
    test::NotifyStandIn notify;
    GuardState state;
    state.data_dir = data.path();
    state.accounts.push_back(account());
    state.signer = SignerInfo{*parse_public_key(test::kKeyR1), kPinOnce, kTouchNever};
    auto guard = make_shared_guard(std::move(state));
    RotationHooks hooks;
    bool held = false;
    hooks.enrolment = [&](const GuardLock&, const json&, const SignerInfo&) -> std::uint8_t {
      held = true;  // the owner check runs under the lock
      c.fail();
      return kEnrolledYes;
    };
    std::thread watcher([guard, hooks] { run_watcher(guard, hooks); });
    watcher.join();

    EXPECT_TRUE(held) << c.reason;
    EXPECT_TRUE(guard->poisoned()) << c.reason;
    EXPECT_EQ(log_messages(test::read_text(data.path() / "alerts.log")),
              (std::vector<std::string>{"WATCHER STOPPED: " + c.reason}));
    const auto calls = notify.wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u) << c.reason;
    EXPECT_EQ(calls[0], "Ferrovantis: the watcher stopped\n--\n" + c.reason +
                            ". No account is watched until Ferrovantis is started again.");
  }
  ::unsetenv("FERROVANTIS_RPC");
}

// A failure that ends the thread outside the lock is seen: the watcher is never live again, and
// the feed, the alert log and the posture say so.
TEST_F(WatcherTest, AThreadThatFailsOutsideTheLockSaysSo) {
  add("alice");
  answer(reply_with({test::kKeyB}));
  with_state([](GuardState& s) {
    s.signer = SignerInfo{*parse_public_key(test::kKeyR1), kPinNever, kTouchNever};
    s.rotation_settings["alice"] =
        RotationSettings{{*parse_public_key(test::kKeyF)}, RotationMode::Auto};
    return 0;
  });
  pass();
  ASSERT_EQ(with_state([](GuardState& s) { return s.posture; }), Posture::HotArmed);
  answer(reply_with({test::kKeyC}));
  new_feed();

  RotationHooks hooks;
  hooks.auto_rotate = [](SharedGuard&, std::optional<GuardLock>& lock, const WatcherContext&,
                         const std::string&) -> bool {
    lock.reset();
    throw std::runtime_error("out of memory\nsomewhere");
  };
  ::setenv("FERROVANTIS_RPC", server_.base_url().c_str(), 1);
  std::thread watcher([guard = guard_, hooks] { run_watcher(guard, hooks); });
  watcher.join();
  ::unsetenv("FERROVANTIS_RPC");

  ASSERT_TRUE(guard_->lock().has_value());
  const auto feed = new_feed();
  ASSERT_GE(feed.size(), 2u);
  EXPECT_EQ(feed[feed.size() - 2],
            "err watcher stopped — out of memorysomewhere; no account is watched until "
            "Ferrovantis is started again");
  EXPECT_EQ(feed.back(), "seal posture → OBSERVE_ONLY");
  with_state([](GuardState& s) {
    EXPECT_TRUE(s.watcher_stopped);
    EXPECT_FALSE(watcher_is_live(s));
    EXPECT_EQ(s.posture, Posture::ObserveOnly);
    EXPECT_EQ(compute_posture(s), Posture::ObserveOnly);
    return 0;
  });
  EXPECT_EQ(log_messages(alert_log()).back(), "WATCHER STOPPED: out of memorysomewhere");
  const auto calls = notify_.wait_for_calls(2);
  ASSERT_EQ(calls.size(), 2u);  // the takeover's and this one, in either order
  EXPECT_NE(
      std::find(
          calls.begin(), calls.end(),
          "Ferrovantis: the watcher stopped\n--\nout of memorysomewhere. No account is watched "
          "until Ferrovantis is started again."),
      calls.end());
}

}  // namespace
}  // namespace fv
