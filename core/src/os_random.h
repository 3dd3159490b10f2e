// The operating system's random source: the program's one loop over getentropy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fv {

// getentropy's shape; tests pass their own source.
using EntropySource = int (*)(void* buffer, std::size_t length);

// Fills the buffer front to back in requests of at most 256 bytes (getentropy's limit). A
// request interrupted by a signal is asked again; any other failure ends the work with false,
// and the bytes written so far must not be used. An empty buffer makes no request.
bool fill_from_entropy_source(std::span<std::uint8_t> buffer, EntropySource source);

// fill_from_entropy_source with getentropy.
bool fill_os_random(std::span<std::uint8_t> buffer);

}  // namespace fv
