// The core library's random source: the operating system's. The program has no way to replace
// it; a test program that needs another links its own definition of draw_random, which the
// linker then takes instead of the library's (random_source.cpp holds nothing else).
#pragma once

#include <cstdint>
#include <span>

#include "core/src/secret.h"

namespace fv::core_random {

// Fills out completely or returns false with out zeroed.
[[nodiscard]] bool draw_random(std::span<std::uint8_t> out);

// Fills out and returns true, or returns false when the source fails.
using RandomSourceFn = bool (*)(std::span<std::uint8_t> out);

// draw_random's rule around a source: whatever a failing source wrote is not left behind.
[[nodiscard]] inline bool draw_from(RandomSourceFn source, std::span<std::uint8_t> out) {
  if (source(out)) return true;
  wipe_memory(out.data(), out.size());
  return false;
}

}  // namespace fv::core_random
