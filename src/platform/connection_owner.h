// Which user's program is at the other end of a loopback TCP connection, as the kernel knows it.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/src/result.h"

namespace fv {

// The user that owns the client's socket of an accepted IPv4 TCP connection: `local` is the
// accepted socket's own address, `peer` the client's. Linux asks sock_diag for the client's
// socket by its exact addresses, and reads /proc/net/tcp when sock_diag cannot answer; macOS
// reads the system's TCP socket list. Only a socket that some process still holds counts: once
// the client has closed it, the kernel no longer keeps its owner, so that is an error too. The
// error says why the owner could not be told.
Result<uid_t, std::string> connection_owner(const sockaddr_in& local, const sockaddr_in& peer);

#if !defined(__APPLE__)
// The owner in /proc/net/tcp and /proc/net/tcp6 tables (one after the other) of the socket whose
// own address is `source` and whose remote address is `destination`, either as IPv4 addresses or
// as IPv6 ones mapped from them (a dual-stack socket): its uid column, from a line whose inode is
// not 0 (a closed socket's line carries uid 0, which is no owner).
Result<uid_t, std::string> owner_in_proc_net_tcp(std::string_view table, const sockaddr_in& source,
                                                 const sockaddr_in& destination);
#endif

}  // namespace fv
