/*
 * Fills buffers with random bytes by repeating a bounded request until the whole span is covered.
 */
#include "core/src/os_random.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fv {

bool fill_from_entropy_source(std::span<std::uint8_t> buffer, EntropySource source) {
  constexpr std::size_t kMaxRequest = 256;
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t n = std::min(kMaxRequest, buffer.size() - done);
    // Cleared first so an EINTR left by an earlier call cannot turn another failure into an
    // endless retry.
    errno = 0;
    if (source(buffer.data() + done, n) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += n;
  }
  return true;
}

bool fill_os_random(std::span<std::uint8_t> buffer) {
  return fill_from_entropy_source(buffer, &::getentropy);
}

}  // namespace fv
