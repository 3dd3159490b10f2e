// SHA-256 of an in-memory buffer: the program's one call into the library's digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace fv {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Fails only when the library cannot allocate. A wrong digest could be signed or trusted as a
// sound chain link, so the process stops instead of returning one.
Sha256Digest sha256(std::span<const std::uint8_t> data);

}  // namespace fv
