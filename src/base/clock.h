// The program's clocks: the wall clock for the times people read, and two clocks that never jump
// for every duration it measures.
#pragma once

#include <chrono>
#include <cstdint>

namespace fv {

// The current Unix time in whole seconds; 0 while the clock reads a time before 1970. For what
// is shown or written for people (the feed, the alert log, the ledger, file names), never for a
// duration: the wall clock can be set back or forward at any moment.
std::uint64_t unix_time_now();

// Whole seconds since the Unix epoch at `when`; 0 for any time before it.
std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point when);

// The two clocks that never jump, told apart by what they do while the computer sleeps.
enum class ClockKind : std::uint8_t { Uptime, Elapsed };

template <ClockKind kind>
struct NeverJumpingClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<NeverJumpingClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Stands still while the computer sleeps (Linux CLOCK_MONOTONIC, macOS CLOCK_UPTIME_RAW): limits
// that count waking time, such as the watcher's wait between passes, the vault's idle and lock-out
// limits and the console's request deadlines.
using UptimeClock = NeverJumpingClock<ClockKind::Uptime>;

// Runs on while the computer sleeps (Linux CLOCK_BOOTTIME, macOS CLOCK_MONOTONIC): how long ago
// something happened, such as the guard's last pass in which every account answered. A guard that
// slept checked nothing meanwhile, so its sleep counts.
using ElapsedClock = NeverJumpingClock<ClockKind::Elapsed>;

// Whole seconds from `since` to `now`; 0 when `now` is the earlier.
std::uint64_t whole_seconds_between(ElapsedClock::time_point since, ElapsedClock::time_point now);

}  // namespace fv
