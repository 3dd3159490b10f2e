#include <benchmark/benchmark.h>

#include "core/src/selftest/pq_selftest.h"

namespace {

// The whole start-up self-test: two hybrid key generations, three signatures, three checks.
void BM_RunPqSelftest(benchmark::State& state) {
  for (auto _ : state) {
    const bool passed = fv::run_pq_selftest();
    if (!passed) state.SkipWithError("self-test failed");
    benchmark::DoNotOptimize(passed);
  }
}
BENCHMARK(BM_RunPqSelftest)->Unit(benchmark::kMillisecond);

}  // namespace
