// The console's view of the guard and the operator's hands on it: the state report and the
// routes that add, remove, accept, drill and check, each given the held guard lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "src/guard/guard_state.h"

namespace fv {

inline constexpr std::size_t kDrillLinesShown = 4;
// The change lines of one account that the state report carries (the page's tooltip shows them);
// "change_count" tells how many there are, and the alert log keeps them all.
inline constexpr std::size_t kStateChangeLines = 20;

// 0 to 100: 100 with any takeover, else the share of accounts not read well or not guarded,
// raised when the watcher has gone quiet, and never above 99.
std::uint64_t threat_pressure(const GuardState& state, ElapsedClock::time_point now);

// The GET /state body: compact JSON, keys in byte order, then "autostart" last.
std::string state_report_json(const GuardLock& lock, bool pq_hybrid, bool autostart);

// The guard routes; a failure carries the operator's message.
Result<void, std::string> add_guarded_account(GuardLock& lock, std::string_view field);
Result<void, std::string> remove_guarded_account(GuardLock& lock, std::string_view field);
Result<void, std::string> accept_current_authority(GuardLock& lock, std::string_view field);
Result<void, std::string> run_takeover_drill(GuardLock& lock, std::string_view field);
Result<void, std::string> request_immediate_check(GuardLock& lock);

}  // namespace fv
