// ML-DSA-65 key generation, signing and verification.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "core/src/suite/mldsa65.h"

namespace {

namespace m = fv::mldsa65;

struct Keys {
  std::array<std::uint8_t, m::kPublicKeyBytes> pk;
  std::array<std::uint8_t, m::kSecretKeyBytes> sk;
};

// The seed is one byte repeated, so the same fill gives the same key pair on every run.
Keys make_keys(std::uint8_t fill) {
  std::array<std::uint8_t, m::kSeedBytes> seed;
  seed.fill(fill);
  Keys k;
  if (!m::keygen_internal(seed, k.pk, k.sk)) k.sk.fill(0);
  return k;
}

// Eleven characters are given and the other 41 bytes are zero; all 52 are signed.
const std::array<std::uint8_t, 52> kMessage = {'F', 'E', 'R', 'R', 'O', 'V',
                                               'A', 'N', 'T', 'I', 'S'};

void BM_KeyGen(benchmark::State& state) {
  std::array<std::uint8_t, m::kSeedBytes> seed{};
  Keys k;
  for (auto _ : state) {
    if (!m::keygen_internal(seed, k.pk, k.sk)) state.SkipWithError("keygen failed");
    benchmark::DoNotOptimize(k);
    // Changes the seed for the next iteration; the byte wraps, so seeds repeat after 256
    // iterations.
    ++seed[0];
  }
}
BENCHMARK(BM_KeyGen)->Unit(benchmark::kMicrosecond);

// Signing time varies with the number of rejected attempts, so the randomness changes each
// iteration and the mean covers many draws.
void BM_Sign(benchmark::State& state) {
  const Keys k = make_keys(1);
  std::array<std::uint8_t, m::kRndBytes> rnd{};
  std::array<std::uint8_t, m::kSignatureBytes> sig;
  for (auto _ : state) {
    if (!m::sign(k.sk, kMessage, {}, rnd, sig)) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
    // The first two bytes act as a counter with carry, giving 65,536 different values before one
    // repeats.
    ++rnd[0];
    if (rnd[0] == 0) ++rnd[1];
  }
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  const Keys k = make_keys(1);
  const std::array<std::uint8_t, m::kRndBytes> rnd{};
  std::array<std::uint8_t, m::kSignatureBytes> sig;
  // Signed once, before the timed loop, so only verification is measured.
  if (!m::sign(k.sk, kMessage, {}, rnd, sig)) state.SkipWithError("sign failed");
  for (auto _ : state) {
    const bool ok = m::verify(k.pk, kMessage, {}, sig);
    if (!ok) state.SkipWithError("verify failed");
    // Keeps the compiler from discarding the result as unused, and the work with it.
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
