#include "src/base/unique_fd.h"

#include <unistd.h>

namespace fv {

void UniqueFd::reset(int fd) {
  // close is not retried on EINTR: on Linux and macOS the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool UniqueFd::close_checked() {
  if (fd_ < 0) return true;
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0;
}

}  // namespace fv
