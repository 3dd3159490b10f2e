// Test-only: replaces the core library's random source. Production code never includes this.
#pragma once

#include <cstdint>
#include <span>

namespace fv::core_random {

// Fills out and returns true, or returns false when the source fails.
using RandomSourceFn = bool (*)(std::span<std::uint8_t> out);

// Installs fn (nullptr restores the operating system's source); returns the previous override.
RandomSourceFn replace_random_source_for_testing(RandomSourceFn fn);

}  // namespace fv::core_random
