#include "src/base/clock.h"

namespace fv {

std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_time_now() {
  return whole_unix_seconds(std::chrono::system_clock::now());
}

}  // namespace fv
