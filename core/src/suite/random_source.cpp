/*
 * Fills a caller's buffer from the operating system's random source.
 */
#include "core/src/suite/random_source.h"

#include "core/src/os_random.h"

namespace fv::core_random {

bool draw_random(std::span<std::uint8_t> out) {
  return draw_from(&fill_os_random, out);
}

}  // namespace fv::core_random
