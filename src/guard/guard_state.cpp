/*
 * Derives liveness and posture from the shared guard state, adds to its feed and looks up its
 * accounts. The judgement builds in steps: watcher_is_quiet_at weighs the age of the last good
 * pass, watcher_is_live_at also asks for a compared account, and compute_posture also asks for a
 * signer. No function here takes the lock itself; append_feed_event is handed the one its caller
 * holds.
 */
#include "src/guard/guard_state.h"

#include <algorithm>
#include <utility>

#include "src/base/clock.h"

namespace fv {

std::string_view account_status_name(AccountStatus status) {
  switch (status) {
    case AccountStatus::Pending:
      return "pending";
    case AccountStatus::Clear:
      return "clear";
    case AccountStatus::Takeover:
      return "takeover";
    case AccountStatus::Unreachable:
      return "unreachable";
    case AccountStatus::NotFound:
      return "not_found";
    case AccountStatus::Unguarded:
      return "unguarded";
  }
  // Reached only by a value outside the enum. Without a default case, a compiler can warn about an
  // enumerator left out above.
  return "pending";
}

std::string_view posture_name(Posture posture) {
  return posture == Posture::HotArmed ? "HOT_ARMED" : "OBSERVE_ONLY";
}

void append_feed_event(GuardLock& lock, std::string_view kind, std::string text) {
  GuardState& state = *lock;
  // Raised before use, so numbering starts at 1. At the largest value it stays there, and later
  // events share that number.
  saturating_increment(state.feed_seq);
  FeedEvent event;
  event.text = std::move(text);
  event.kind = std::string(kind);
  event.seq = state.feed_seq;
  event.ts = unix_time_now();
  state.feed.push_front(std::move(event));
  while (state.feed.size() > kFeedCapacity) state.feed.pop_back();
}

void write_feed_json(Feed::const_iterator first, Feed::const_iterator last, nlohmann::json& array) {
  for (; first != last; ++first) {
    nlohmann::json event = nlohmann::json::object();
    event["kind"] = first->kind;
    event["seq"] = first->seq;
    event["text"] = first->text;
    event["ts"] = first->ts;
    array.push_back(std::move(event));
  }
}

void write_feed_json(const Feed& feed, nlohmann::json& array) {
  write_feed_json(feed.begin(), feed.end(), array);
}

bool watcher_is_live_at(const GuardState& state, ElapsedClock::time_point now) {
  if (watcher_is_quiet_at(state, now)) return false;
  // Answers alone are not watching: a guard that compares no account checks nothing.
  return std::any_of(state.accounts.begin(), state.accounts.end(), is_compared);
}

bool watcher_is_quiet_at(const GuardState& state, ElapsedClock::time_point now) {
  // Before the first good pass there is no age to measure, which counts as quiet.
  if (state.watcher_stopped || !state.last_good_pass) return true;
  const std::uint64_t elapsed = whole_seconds_between(*state.last_good_pass, now);
  if (state.interval_secs > UINT64_MAX / 3) return false;  // the limit cannot be written
  // With the default interval of 20 the limit is 3 × 20 + 15 = 75: 75 elapsed seconds are not yet
  // quiet, 76 are. The check above keeps the product from wrapping, the next line the sum.
  const std::uint64_t three = 3 * state.interval_secs;
  const std::uint64_t limit = three > UINT64_MAX - 15 ? UINT64_MAX : three + 15;
  return elapsed > limit;
}

bool watcher_is_live(const GuardState& state) {
  return watcher_is_live_at(state, ElapsedClock::now());
}

Posture compute_posture(const GuardState& state) {
  return state.signer && watcher_is_live(state) ? Posture::HotArmed : Posture::ObserveOnly;
}

bool is_compared(const WatchedAccount& account) {
  // Takeover counts too, since finding a difference is also a comparison. An unreachable account
  // does not, even with a baseline.
  return account.baseline.has_value() &&
         (account.status == AccountStatus::Clear || account.status == AccountStatus::Takeover);
}

WatchedAccount* find_account(GuardState& state, std::string_view name) {
  for (auto& account : state.accounts) {
    // Points into the accounts vector: adding or removing accounts can leave it dangling.
    if (account.name == name) return &account;
  }
  return nullptr;
}

const WatchedAccount* find_account(const GuardState& state, std::string_view name) {
  for (const auto& account : state.accounts) {
    if (account.name == name) return &account;
  }
  return nullptr;
}

std::string_view network_label(bool testnet) {
  return testnet ? "XPR testnet" : "XPR mainnet";
}

}  // namespace fv
