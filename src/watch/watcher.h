// The watcher: reads every guarded account at the interval and reports what changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/antelope/account_read.h"
#include "src/antelope/http_agent.h"
#include "src/guard/shared_guard.h"

namespace fv {

inline constexpr std::uint64_t kMinIntervalSecs = 5;
inline constexpr std::uint64_t kPendingRotationLimitSecs = 600;
inline constexpr std::size_t kTakeoverLinesShown = 6;
inline constexpr std::size_t kStopReasonChars = 200;
// An endpoint whose answer took longer goes behind the others for the rest of the pass, its
// answer still counting. A healthy node answers a get_account in well under a second over a kept
// connection, and in about 1.5 seconds at most over a fresh TLS connection across the world
// (name look-up, TCP and TLS handshakes, the request: four round trips of up to 300 ms, and the
// node's own work); twice that is half the agent's 6-second connect time-out and under a third of
// its 10 seconds in all.
inline constexpr std::chrono::milliseconds kSlowAnswer{3000};

// The error of a sealed account that the chain says does not exist.
inline constexpr std::string_view kUnknownSealedAccount =
    "the chain says this sealed account does not exist, but an account cannot be deleted — its "
    "authority is not compared until the chain shows it again";

inline constexpr std::string_view kAutoRotationNeedsUnattended =
    "Auto rotation needs an unattended YubiKey slot — not rotating";
inline constexpr std::string_view kAutoRotationUnavailable =
    "automatic rotation is not available in this build";

struct WatcherContext;

// What the watcher asks of the key-rotation module, handed to it at start-up so that the
// watcher never includes the module above it. An empty hook answers undecided or refuses.
struct RotationHooks {
  // The account's enrolment after a usable reply from the chain.
  std::function<std::uint8_t(const GuardLock& lock, const nlohmann::json& reply,
                             const SignerInfo& signer)>
      enrolment;
  // One automatic rotation of a queued account whose slot is unattended. Runs with the lock
  // held and may release and retake it. False when the lock was found poisoned, in which case
  // `lock` is empty.
  std::function<bool(SharedGuard& guard, std::optional<GuardLock>& lock,
                     const WatcherContext& context, const std::string& account)>
      auto_rotate;
};

// What the watcher thread keeps for its whole life.
struct WatcherContext {
  HttpAgent agent{6000, 10000};
  EndpointList endpoints;
  bool testnet = false;
  // Per account, the highest head block at which it was read in this run: a reply from below
  // it comes from a node behind the chain and is never compared.
  std::map<std::string, std::uint64_t, std::less<>> head_blocks;
  // The account a pass starts with (the list's order, turned): after a read that no endpoint
  // answered at all, the next pass starts after it, so accounts late in the list are not left
  // unread by an endpoint that fails now and then, nor by one account whose reads always fail.
  std::string first_account;
  RotationHooks hooks;
  // Taken at the start: the watcher's own stop is told there even once the state is poisoned.
  std::optional<std::filesystem::path> alert_log;
};

// The thread's start: the endpoint list of the state's network. None when the lock is poisoned.
std::optional<WatcherContext> start_watcher(SharedGuard& guard, RotationHooks hooks);

// One pass over every account, ending with the posture and the automatic rotations. Every pass
// asks the endpoints in the operator's order; one that fails, hangs, answers slowly, from behind
// the chain or with a reply that checks nothing goes behind the others for the rest of the pass.
// Once every endpoint has failed without any response for one account (connection failures,
// time-outs, bodies that broke off), the accounts left in the pass are marked unreachable with
// that reason instead of each waiting out the same time-outs; an error reply is an answer and
// stops nothing. An account never read since start-up is still read itself.
// Returns the lock, still held, for the wait; none when the lock was found poisoned.
std::optional<GuardLock> run_watcher_pass(SharedGuard& guard, WatcherContext& context);

// Waits the interval from now, or until check_now is set; clears check_now. False when the lock
// was found poisoned.
bool wait_for_next_pass(GuardLock& lock);

// Why the watcher ends when it finds the lock poisoned by another thread.
inline constexpr std::string_view kStateLeftUnusable =
    "another part of Ferrovantis failed while it held the guard state";

// The thread is gone: the state is marked so the watcher is never live again, and the feed, the
// alert log, a desktop notification and the posture say so. With the lock poisoned the state
// cannot be reached: the line goes to `alert_log` (when known) and the notification is shown.
void report_watcher_stopped(SharedGuard& guard, std::string_view why,
                            const std::optional<std::filesystem::path>& alert_log) noexcept;

// The thread body: returns only when the guard lock is found poisoned or the body fails; either
// way the stop is reported with report_watcher_stopped.
void run_watcher(std::shared_ptr<SharedGuard> guard, RotationHooks hooks);

}  // namespace fv
