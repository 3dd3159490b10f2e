// The program's one write-everything loop, for files and for sockets.
#pragma once

#include <string_view>

#include "src/base/clock.h"

namespace fv {

// Writes every byte, asking again after a short write or an interruption by a signal. False on
// any other failure, with errno telling why.
bool write_all(int fd, std::string_view bytes);

// write_all for a connected socket: a peer that has gone away fails the write instead of
// raising the broken-pipe signal.
bool send_all(int socket, std::string_view bytes);

// send_all of `first` then `second`, handed to the system together: a short reply leaves in one
// segment instead of waiting behind the first part's acknowledgement. What is still queued when
// a connection is reset is lost, and closing a socket with unread bytes resets it.
bool send_all(int socket, std::string_view first, std::string_view second);

// send_all of `first` then `second` that never waits past `until`, however slowly the peer
// reads: false with errno ETIMEDOUT once it has passed, the rest unsent. A deadline already past
// still sends what the system takes at once.
bool send_all(int socket, std::string_view first, std::string_view second,
              UptimeClock::time_point until);

}  // namespace fv
