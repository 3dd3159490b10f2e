#include "core/src/suite/mldsa/poly.h"

#include <array>

// The butterflies and pointwise products vectorise well with AVX2; the loader picks that clone
// where the CPU has it. The arithmetic is the same integer arithmetic either way.
// FV_MLDSA_PORTABLE_ONLY builds the portable code alone, so tests on an AVX2 machine can run it.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && \
    !defined(FV_MLDSA_PORTABLE_ONLY)
#define FV_MLDSA_VECTORIZED __attribute__((target_clones("avx2", "default")))
#else
#define FV_MLDSA_VECTORIZED
#endif

namespace fv::mldsa65::detail {
namespace {

constexpr std::int32_t kZeta = 1753;  // a primitive 512th root of unity mod q

constexpr std::int64_t pow_mod(std::int64_t base, std::int64_t exp) {
  std::int64_t r = 1;
  base %= kQ;
  while (exp > 0) {
    if (exp & 1) r = r * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return r;
}

constexpr int bit_reverse8(int x) {
  int r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}

constexpr std::int64_t kMont = (std::int64_t{1} << 32) % kQ;

// zeta^brv(i) in Montgomery form, centered.
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> z{};
  for (int i = 0; i < kN; ++i) {
    std::int64_t v = pow_mod(kZeta, bit_reverse8(i)) * kMont % kQ;
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int32_t>(v);
  }
  return z;
}

constexpr std::array<std::int32_t, kN> kZetas = make_zetas();
static_assert(pow_mod(kZeta, 256) == kQ - 1, "1753 must have order 512");

// mont^2 / 256: undoes the 256 of the inverse transform and leaves one Montgomery factor.
constexpr std::int32_t kInvNttScale =
    static_cast<std::int32_t>(kMont * kMont % kQ * pow_mod(256, kQ - 2) % kQ);

}  // namespace

FV_MLDSA_VECTORIZED void ntt(Poly& p) {
  auto& a = p.c;
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

FV_MLDSA_VECTORIZED void invntt_tomont(Poly& p) {
  auto& a = p.c;
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (auto& x : a) x = montgomery_reduce(std::int64_t{kInvNttScale} * x);
}

FV_MLDSA_VECTORIZED void pointwise_montgomery(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = montgomery_reduce(std::int64_t{a.c[i]} * b.c[i]);
}

FV_MLDSA_VECTORIZED void pointwise_acc_montgomery(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] += montgomery_reduce(std::int64_t{a.c[i]} * b.c[i]);
}

void poly_reduce32(Poly& a) {
  for (auto& x : a.c) x = reduce32(x);
}

void poly_freeze(Poly& a) {
  for (auto& x : a.c) x = freeze(x);
}

bool exceeds_norm(const Poly& a, std::int32_t bound) {
  for (const std::int32_t x : a.c) {
    const std::int32_t v = centered(x);
    const std::int32_t abs = v - ((v >> 31) & (2 * v));
    if (abs >= bound) return true;
  }
  return false;
}

}  // namespace fv::mldsa65::detail
