// The core library's random source: the operating system's, unless a test replaced it.
#pragma once

#include <cstdint>
#include <span>

namespace fv::core_random {

// Fills out completely or returns false with out zeroed.
[[nodiscard]] bool draw_random(std::span<std::uint8_t> out);

}  // namespace fv::core_random
