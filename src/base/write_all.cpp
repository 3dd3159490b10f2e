#include "src/base/write_all.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "src/base/wait_ready.h"

namespace fv {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// The one loop: hands what is left of `first` and `second` to `step` together until both are
// gone. `step` returns how many bytes the system took, or -1 with errno. When the system takes
// nothing for now (EAGAIN), `wait_room` says whether to ask again; false from it ends the loop
// with errno as it left it.
template <class Step, class WaitRoom>
bool write_parts(std::string_view first, std::string_view second, Step step, WaitRoom wait_room) {
  while (!first.empty() || !second.empty()) {
    iovec parts[2];
    int count = 0;
    for (const std::string_view part : {first, second}) {
      if (!part.empty()) parts[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    const ssize_t n = step(parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_room()) continue;
      return false;
    }
    const auto taken = static_cast<std::size_t>(n);
    const std::size_t from_first = std::min(taken, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(taken - from_first);
  }
  return true;
}

// A descriptor that would block has failed: only the deadline's sends wait for room.
bool no_wait() {
  return false;
}

ssize_t send_parts(int socket, iovec* parts, int count, int flags) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
  return ::sendmsg(socket, &message, kSendFlags | flags);
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  return write_parts(
      bytes, {}, [fd](iovec* parts, int count) { return ::writev(fd, parts, count); }, no_wait);
}

bool send_all(int socket, std::string_view bytes) {
  return send_all(socket, bytes, {});
}

bool send_all(int socket, std::string_view first, std::string_view second) {
  return write_parts(
      first, second,
      [socket](iovec* parts, int count) { return send_parts(socket, parts, count, 0); }, no_wait);
}

bool send_all(int socket, std::string_view first, std::string_view second,
              UptimeClock::time_point until) {
  // Never blocks in the send itself, so only the wait for room can take time, and it ends with
  // the deadline.
  return write_parts(
      first, second,
      [socket](iovec* parts, int count) { return send_parts(socket, parts, count, MSG_DONTWAIT); },
      [socket, until] {
        if (wait_ready(socket, POLLOUT, until)) return true;
        errno = ETIMEDOUT;
        return false;
      });
}

}  // namespace fv
