#include "core/src/suite/random_source.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "core/src/suite/random_source_for_testing.h"

namespace fv::core_random {
namespace {

std::atomic<RandomSourceFn> g_override{nullptr};

bool draw_from_os(std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes per call.
  constexpr std::size_t kMaxChunk = 256;
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min(kMaxChunk, out.size() - done);
    if (getentropy(out.data() + done, chunk) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += chunk;
  }
  return true;
}

}  // namespace

bool draw_random(std::span<std::uint8_t> out) {
  const RandomSourceFn source = g_override.load(std::memory_order_acquire);
  const bool ok = source != nullptr ? source(out) : draw_from_os(out);
  if (!ok && !out.empty()) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

RandomSourceFn replace_random_source_for_testing(RandomSourceFn fn) {
  return g_override.exchange(fn, std::memory_order_acq_rel);
}

}  // namespace fv::core_random
