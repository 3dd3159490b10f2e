// Waiting on a descriptor without ever passing a deadline, for the loops that read or write a
// connection whose peer sets the pace.
#pragma once

#include "src/base/clock.h"

namespace fv {

// Milliseconds for poll() from now until `until`, rounded up so that a wait never ends just
// before it; 0 once it has passed.
int poll_millis_until(UptimeClock::time_point until);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `until` passes; false when it passed
// first. A failed wait counts as ready: the call that follows tells what happened.
bool wait_ready(int fd, short events, UptimeClock::time_point until);

}  // namespace fv
