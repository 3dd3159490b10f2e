// The wall clock as whole Unix seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace fv {

// The current Unix time in whole seconds; 0 while the clock reads a time before 1970.
std::uint64_t unix_time_now();

// Whole seconds since the Unix epoch at `when`; 0 for any time before it.
std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point when);

}  // namespace fv
