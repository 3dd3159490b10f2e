#include "tests/core/random_source_for_testing.h"

#include <atomic>

#include "core/src/os_random.h"

namespace fv::core_random {
namespace {

std::atomic<RandomSourceFn> g_override{nullptr};

}  // namespace

// Defined here, in the test program itself, so the library's definition is never linked.
bool draw_random(std::span<std::uint8_t> out) {
  const RandomSourceFn source = g_override.load(std::memory_order_acquire);
  return draw_from(source != nullptr ? source : &fill_os_random, out);
}

RandomSourceFn replace_random_source_for_testing(RandomSourceFn fn) {
  return g_override.exchange(fn, std::memory_order_acq_rel);
}

}  // namespace fv::core_random
