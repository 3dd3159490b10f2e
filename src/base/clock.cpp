#include "src/base/clock.h"

#include <time.h>

#include <cstdlib>

namespace fv {
namespace {

#if defined(__APPLE__)
constexpr clockid_t kUptimeClockId = CLOCK_UPTIME_RAW;
constexpr clockid_t kElapsedClockId = CLOCK_MONOTONIC;  // counts sleep on macOS
#else
constexpr clockid_t kUptimeClockId = CLOCK_MONOTONIC;
constexpr clockid_t kElapsedClockId = CLOCK_BOOTTIME;
#endif

std::chrono::nanoseconds read_clock(clockid_t id) noexcept {
  timespec now{};
  // Fails only for a clock the system lacks: a guard that could not tell how long ago it last
  // checked must not go on as if it could.
  if (::clock_gettime(id, &now) != 0) std::abort();
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_time_now() {
  return whole_unix_seconds(std::chrono::system_clock::now());
}

std::uint64_t whole_seconds_between(ElapsedClock::time_point since, ElapsedClock::time_point now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

template <ClockKind kind>
typename NeverJumpingClock<kind>::time_point NeverJumpingClock<kind>::now() noexcept {
  return time_point(read_clock(kind == ClockKind::Uptime ? kUptimeClockId : kElapsedClockId));
}

template struct NeverJumpingClock<ClockKind::Uptime>;
template struct NeverJumpingClock<ClockKind::Elapsed>;

}  // namespace fv
