/*
 * Passes the buffer on to fill_os_random and returns its verdict.
 */
#include "src/base/random.h"

#include "core/src/os_random.h"

namespace fv {

bool fill_random(std::span<std::uint8_t> buffer) {
  return fill_os_random(buffer);
}

}  // namespace fv
