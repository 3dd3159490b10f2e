// Arithmetic in Z_q[X]/(X^256 + 1): reductions, the NTT, and the rounding functions of ML-DSA.
//
// Representations: "canonical" coefficients lie in [0, q); NTT-domain coefficients are only
// bounded (|a| < 9q after a forward transform); products go through Montgomery reduction, and
// the inverse transform multiplies its output back by the Montgomery factor 2^32.
#pragma once

#include <cstdint>

#include "core/src/suite/mldsa/params.h"

namespace fv::mldsa65::detail {

inline constexpr std::int32_t kQInv = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<std::uint32_t>(kQ) * static_cast<std::uint32_t>(kQInv) == 1u);

// a * 2^-32 mod q, in (-q, q) for |a| < 2^31 q.
inline std::int32_t montgomery_reduce(std::int64_t a) {
  const auto t =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(kQInv));
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// A representative in [-6283008, 6283008]; needs a <= 2^31 - 2^22 - 1.
inline std::int32_t reduce32(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative a, so a value in (-q, q) lands in [0, q).
inline std::int32_t caddq(std::int32_t a) {
  return a + ((a >> 31) & kQ);
}

inline std::int32_t freeze(std::int32_t a) {
  return caddq(reduce32(a));
}

// The representative of canonical a in (-(q-1)/2, (q-1)/2].
inline std::int32_t centered(std::int32_t a) {
  return a - ((((kQ - 1) / 2) - a) >> 31 & kQ);
}

void ntt(Poly& a);
// Inverse NTT; the output is multiplied by 2^32 and lies in (-q, q).
void invntt_tomont(Poly& a);

// r = a o b * 2^-32, coefficient-wise in the NTT domain.
void pointwise_montgomery(Poly& r, const Poly& a, const Poly& b);
// r += a o b * 2^-32.
void pointwise_acc_montgomery(Poly& r, const Poly& a, const Poly& b);

void poly_reduce32(Poly& a);
void poly_freeze(Poly& a);

// True when some coefficient's centered absolute value is >= bound. The input must be canonical
// or already centered; which coefficient fails is not secret (each fails independently).
bool exceeds_norm(const Poly& a, std::int32_t bound);

// Power2Round on canonical a: a = a1 * 2^d + a0 with a0 in (-2^(d-1), 2^(d-1)].
inline void power2round(std::int32_t a, std::int32_t& a1, std::int32_t& a0) {
  a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  a0 = a - (a1 << kD);
}

// Decompose on canonical a: a = a1 * 2 gamma2 + a0 with a0 in (-gamma2, gamma2], except that
// a1 = 16 folds to 0 with a0 lowered by one. Multiplies and shifts only, so the time does not
// depend on a at any optimisation level: a1 = round(a / 2 gamma2) with 1025 / 2^22 standing
// in for 128 / 2 gamma2 (exact over [0, q), checked against the definition for every residue).
inline void decompose(std::int32_t a, std::int32_t& a1, std::int32_t& a0) {
  std::int32_t r1 = (a + 127) >> 7;
  r1 = (r1 * 1025 + (1 << 21)) >> 22;
  r1 &= 15;  // 16 wraps to 0
  std::int32_t r0 = a - r1 * 2 * kGamma2;
  r0 -= (((kQ - 1) / 2 - r0) >> 31) & kQ;  // only after the wrap: a0 = a - q
  a1 = r1;
  a0 = r0;
}

inline std::int32_t high_bits(std::int32_t a) {
  std::int32_t a1, a0;
  decompose(a, a1, a0);
  return a1;
}

// UseHint on canonical a; the hint is public, so branching on it is fine.
inline std::int32_t use_hint(std::int32_t a, bool hint) {
  std::int32_t a1, a0;
  decompose(a, a1, a0);
  if (!hint) return a1;
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

}  // namespace fv::mldsa65::detail
