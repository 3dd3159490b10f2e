// The watcher: reads every guarded account at the interval and reports what changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "src/antelope/account_read.h"
#include "src/antelope/http_agent.h"
#include "src/watch/shared_guard.h"

namespace fv {

inline constexpr std::uint64_t kMinIntervalSecs = 5;
inline constexpr std::uint64_t kPendingRotationLimitSecs = 600;
inline constexpr std::size_t kTakeoverLinesShown = 6;

// What the watcher thread keeps for its whole life.
struct WatcherContext {
  HttpAgent agent{6000, 10000};
  EndpointList endpoints;
  bool testnet = false;
  std::uint64_t start_offset = 0;  // first endpoint to try; moves on after every unreachable read
};

// The thread's start: the endpoint list of the state's network. None when the lock is poisoned.
std::optional<WatcherContext> start_watcher(SharedGuard& guard);

// One pass over every account, ending with the posture and the automatic rotations. Returns the
// lock, still held, for the wait; none when the lock was found poisoned.
std::optional<GuardLock> run_watcher_pass(SharedGuard& guard, WatcherContext& context);

// Waits the interval from now, or until check_now is set; clears check_now. False when the lock
// was found poisoned.
bool wait_for_next_pass(GuardLock& lock);

// The thread body: returns only when the guard lock is found poisoned (or the body fails).
void run_watcher(std::shared_ptr<SharedGuard> guard);

}  // namespace fv
