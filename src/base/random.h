// Random bytes for tokens, nonces, salts and challenges.
#pragma once

#include <cstdint>
#include <span>

namespace fv {

// The operating system's random source (core's fill_os_random); false when it failed (the bytes
// are then unusable).
bool fill_random(std::span<std::uint8_t> buffer);

}  // namespace fv
