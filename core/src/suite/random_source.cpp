#include "core/src/suite/random_source.h"

#include <atomic>

#include "core/src/os_random.h"
#include "core/src/secret.h"
#include "core/src/suite/random_source_for_testing.h"

namespace fv::core_random {
namespace {

std::atomic<RandomSourceFn> g_override{nullptr};

}  // namespace

bool draw_random(std::span<std::uint8_t> out) {
  const RandomSourceFn source = g_override.load(std::memory_order_acquire);
  const bool ok = source != nullptr ? source(out) : fill_os_random(out);
  if (!ok) wipe_memory(out.data(), out.size());
  return ok;
}

RandomSourceFn replace_random_source_for_testing(RandomSourceFn fn) {
  return g_override.exchange(fn, std::memory_order_acq_rel);
}

}  // namespace fv::core_random
