// The program's one write-everything loop, for files and for sockets.
#pragma once

#include <string_view>

namespace fv {

// Writes every byte, asking again after a short write or an interruption by a signal. False on
// any other failure, with errno telling why.
bool write_all(int fd, std::string_view bytes);

// write_all for a connected socket: a peer that has gone away fails the write instead of
// raising the broken-pipe signal.
bool send_all(int socket, std::string_view bytes);

}  // namespace fv
