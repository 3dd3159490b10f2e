/*
 * Turns a deadline into poll() timeouts and repeats the wait until the descriptor is ready or the
 * deadline has passed.
 */
#include "src/base/wait_ready.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace fv {

int poll_millis_until(UptimeClock::time_point until) {
  const auto left = until - UptimeClock::now();
  if (left <= UptimeClock::duration::zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A longer wait is clipped to INT_MAX; wait_ready then polls again for the rest.
  return static_cast<int>(std::min<decltype(millis)>(millis, INT_MAX));
}

bool wait_ready(int fd, short events, UptimeClock::time_point until) {
  while (true) {
    if (UptimeClock::now() >= until) return false;
    pollfd wait{fd, events, 0};
    const int ready = ::poll(&wait, 1, poll_millis_until(until));
    // A timeout (0) or a signal (EINTR) goes back to the deadline check.
    if (ready != 0 && !(ready < 0 && errno == EINTR)) return true;
  }
}

}  // namespace fv
