#include "src/base/write_all.h"

#include <sys/socket.h>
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

}  // namespace fv
