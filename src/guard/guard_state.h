// The guard's one shared state: watched accounts, feed, counters, signer and posture.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/ledger/ledger.h"
#include "src/base/clock.h"
#include "src/base/poisoning_lock.h"
#include "src/guard/fingerprint.h"
#include "src/guard/rotation_settings.h"
#include "src/yubikey/signer_info.h"

namespace fv {

inline constexpr std::size_t kMaxWatchedAccounts = 64;
inline constexpr std::size_t kFeedCapacity = 80;
inline constexpr std::uint64_t kDefaultIntervalSecs = 20;

// Unguarded: the chain answered, but with more than can be checked in full, and no baseline was
// ever sealed: nothing is compared for it.
enum class AccountStatus : std::uint8_t {
  Pending,
  Clear,
  Takeover,
  Unreachable,
  NotFound,
  Unguarded
};

// "pending", "clear", "takeover", "unreachable", "not_found", "unguarded".
std::string_view account_status_name(AccountStatus status);

enum class Posture : std::uint8_t { ObserveOnly, HotArmed };

// "HOT_ARMED" or "OBSERVE_ONLY".
std::string_view posture_name(Posture posture);

// Enrolment of the signer on an account's owner permission.
inline constexpr std::uint8_t kEnrolledNo = 0;
inline constexpr std::uint8_t kEnrolledYes = 1;
inline constexpr std::uint8_t kEnrolledUnknown = 2;

// A broadcast rotation that has not been seen on chain yet.
struct PendingRotation {
  std::string trx_id;  // 64 lower-case hex digits
  Fingerprint expected;
  // When the broadcast was recorded, on the clock that never jumps: its age decides when it is
  // given up, and a wall clock set back must not keep it pending.
  ElapsedClock::time_point since{};
};

struct WatchedAccount {
  std::optional<std::uint64_t> last_check;
  std::string name;
  std::vector<std::string> changes;  // change lines of the last takeover alert
  std::optional<Fingerprint> baseline;
  std::optional<Fingerprint> current;
  std::optional<std::string> error;
  std::optional<PendingRotation> pending;
  std::uint8_t enrolled = kEnrolledUnknown;
  AccountStatus status = AccountStatus::Pending;
  // Its baseline was in a damaged baselines.json: the next seal comes from the chain as it is
  // now and must be checked by the operator.
  bool baseline_lost = false;
  // Its last seal before this start never reached baselines.json (the alert log says so): the
  // next seal likewise comes from the chain as it is now and must be checked. Until then
  // baselines.json holds the lost-baseline mark for it, as for a lost baseline.
  bool seal_unsaved = false;
  // What its last reading held beyond what can be checked in full (one note per list).
  std::vector<std::string> beyond_limit;
};

// Feed kinds.
inline constexpr std::string_view kFeedSeal = "seal";
inline constexpr std::string_view kFeedErr = "err";
inline constexpr std::string_view kFeedTamp = "tamp";
inline constexpr std::string_view kFeedWatch = "watch";
inline constexpr std::string_view kFeedDrill = "drill";
inline constexpr std::string_view kFeedPq = "pq";

struct FeedEvent {
  std::string text;
  std::string kind;
  std::uint64_t seq = 0;
  std::uint64_t ts = 0;
};

// Newest first, at most kFeedCapacity events.
using Feed = std::deque<FeedEvent>;

// What the guard knows about its own files beyond their contents.
struct GuardFilesHealth {
  // Damaged guard files that could not be moved aside: never overwritten.
  std::set<std::string, std::less<>> held;
  // Save failures already reported since the last save that succeeded.
  std::set<std::string, std::less<>> reported_failures;
  // Guard files whose last write failed, with the reason: what changed since lives only in
  // memory, and every watcher pass saves again until the write succeeds.
  std::map<std::string, std::string, std::less<>> unsaved;
  // Alert-log lines that could not be appended, oldest first, each with the time it was first
  // meant for: appended before any later line, at the first attempt that can write them.
  std::deque<std::string> alert_log_waiting;
  // Why the last append failed; empty while the alert log takes its lines.
  std::string alert_log_failure;
  // Waiting lines dropped, oldest first, to keep what waits within bounds.
  std::uint64_t alert_log_dropped = 0;
};

struct GuardState {
  // The end of the last pass in which every account answered, on the clock that never jumps (and
  // counts sleep): how recent it is decides whether the guard is live, whatever the wall clock
  // does.
  std::optional<ElapsedClock::time_point> last_good_pass;
  std::vector<WatchedAccount> accounts;
  Feed feed;
  std::string endpoint;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> signer_error;
  std::optional<std::string> rotating;
  Ledger ledger;
  std::uint64_t feed_seq = 0;
  std::uint64_t checks = 0;
  std::uint64_t takeovers = 0;
  std::uint64_t rpc_errors = 0;
  std::uint64_t interval_secs = kDefaultIntervalSecs;
  std::map<std::string, RotationSettings, std::less<>> rotation_settings;
  std::optional<SignerInfo> signer;
  bool check_now = false;
  bool testnet = false;
  bool signer_empty = false;
  // The watcher thread has ended on a failure: nothing watches any more.
  bool watcher_stopped = false;
  Posture posture = Posture::ObserveOnly;
  std::uint8_t slot = kDefaultSignerSlot;
  GuardFilesHealth files;
};

// Exclusive access to the guard state while it lives: what needs the state locked takes one.
using GuardLock = PoisoningLock<GuardState>;

// Puts a new event at the front, numbered and timed, dropping the oldest beyond the capacity.
void append_feed_event(GuardLock& lock, std::string_view kind, std::string text);

// Appends {"kind","seq","text","ts"} for each event of [first, last) to `array`.
void write_feed_json(Feed::const_iterator first, Feed::const_iterator last, nlohmann::json& array);
void write_feed_json(const Feed& feed, nlohmann::json& array);

// A pass with every account answering ended within 3 × interval + 15 seconds, at least one
// account is compared with its baseline, and the watcher has not stopped.
bool watcher_is_live(const GuardState& state);
bool watcher_is_live_at(const GuardState& state, ElapsedClock::time_point now);
// No pass with every account answering within 3 × interval + 15 seconds, or the watcher stopped,
// whether or not any account is compared.
bool watcher_is_quiet_at(const GuardState& state, ElapsedClock::time_point now);

// HOT_ARMED with a signer and a live watcher; OBSERVE_ONLY otherwise. Callers store it.
Posture compute_posture(const GuardState& state);

// Its last reading was compared with its baseline (or sealed it).
bool is_compared(const WatchedAccount& account);

// The first account of that exact name, or null.
WatchedAccount* find_account(GuardState& state, std::string_view name);
const WatchedAccount* find_account(const GuardState& state, std::string_view name);

// "XPR mainnet" or "XPR testnet".
std::string_view network_label(bool testnet);

// Adds one, stopping at the largest value.
inline void saturating_increment(std::uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}

}  // namespace fv
