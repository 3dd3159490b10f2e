#include "src/base/write_all.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace fv {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

template <class Step>
bool write_all_with(std::string_view bytes, Step step) {
  while (!bytes.empty()) {
    const ssize_t n = step(bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  return write_all_with(
      bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

bool send_all(int socket, std::string_view bytes) {
  return write_all_with(bytes, [socket](std::string_view rest) {
    return ::send(socket, rest.data(), rest.size(), kSendFlags);
  });
}

bool send_all(int socket, std::string_view first, std::string_view second) {
  while (!first.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = second.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(socket, &message, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const auto sent = static_cast<std::size_t>(n);
    if (sent < first.size()) {
      first.remove_prefix(sent);
      continue;
    }
    second.remove_prefix(sent - first.size());
    first = {};
  }
  return send_all(socket, second);
}

}  // namespace fv
