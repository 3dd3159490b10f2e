/*
 * Expands short seeds into polynomials by hashing them with SHAKE and reading the output as
 * coefficients. The exported functions take the caller's Xof, add index bytes to the seed where
 * several polynomials are needed, and convert the stream by rejection or by direct unpacking. A
 * rejection sampler that runs out of bytes hashes the same input again for a longer output and
 * carries on from its saved position. A false return can leave the outputs partly written.
 */
#include "core/src/suite/mldsa/sample.h"

#include <array>
#include <cstring>

#include "core/src/secret.h"

namespace fv::mldsa65::detail {
namespace {

constexpr std::size_t kShake128Rate = 168;
constexpr std::size_t kShake256Rate = 136;

// Enough SHAKE128 output for 256 candidates of three bytes nearly always.
constexpr std::size_t kRejNttFirst = 5 * kShake128Rate;
// Enough SHAKE256 output for 256 accepted half-bytes (9 in 16 pass) nearly always.
constexpr std::size_t kRejBoundedFirst = 2 * kShake256Rate;
constexpr std::size_t kBallFirst = kShake256Rate;
// Each retry asks for this much more; the loops end with overwhelming probability.
constexpr std::size_t kMaxXofBytes = 1 << 16;

bool rej_ntt_poly(Xof& xof, std::span<const std::uint8_t, 34> seed, Poly& a) {
  std::array<std::uint8_t, kMaxXofBytes / 8> buf;  // 8 KiB: room for several retries
  // 840 bytes hold 280 three-byte candidates and each retry adds 336 bytes, or 112 more. Both
  // lengths divide by three, so no candidate straddles the end of the stream.
  std::size_t len = kRejNttFirst;
  std::size_t pos = 0;
  int j = 0;
  while (j < kN) {
    if (len > buf.size()) return false;
    if (!xof.hash(Shake::k128, {seed}, std::span(buf.data(), len))) return false;
    for (; j < kN && pos + 3 <= len; pos += 3) {
      const std::uint32_t z = buf[pos] | (std::uint32_t{buf[pos + 1]} << 8) |
                              (static_cast<std::uint32_t>(buf[pos + 2] & 0x7f) << 16);
      // Values of q or more are dropped, not reduced, because reducing them would make small
      // residues more likely.
      if (z < static_cast<std::uint32_t>(kQ)) a.c[j++] = static_cast<std::int32_t>(z);
    }
    len += 2 * kShake128Rate;
  }
  return true;
}

// The output bytes are secret (they become s1, s2).
bool rej_bounded_poly(Xof& xof, std::span<const std::uint8_t, kRhoPrimeBytes + 2> seed, Poly& a) {
  Wiped<std::array<std::uint8_t, 4 * kShake256Rate * 4>> buf;
  std::size_t len = kRejBoundedFirst;
  std::size_t pos = 0;
  int j = 0;
  while (j < kN) {
    if (len > buf.size() || !xof.hash(Shake::k256, {seed}, std::span(buf.data(), len))) {
      return false;
    }
    for (; j < kN && pos < len; ++pos) {
      const std::int32_t z0 = buf[pos] & 0x0f;
      const std::int32_t z1 = buf[pos] >> 4;
      // With eta = 4, half-bytes 0 to 8 map to 4 down to -4. Byte 0x92 gives 4 - 2 = 2 from its
      // low half and nothing from its high half.
      if (z0 < 9) a.c[j++] = kEta - z0;
      if (z1 < 9 && j < kN) a.c[j++] = kEta - z1;
    }
    len += kShake256Rate;
  }
  return true;
}

}  // namespace

bool expand_a(Xof& xof, std::span<const std::uint8_t, kRhoBytes> rho, Matrix& a) {
  std::array<std::uint8_t, 34> seed;
  std::memcpy(seed.data(), rho.data(), kRhoBytes);
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      // The column index comes before the row index; swapping them would derive a different
      // matrix.
      seed[32] = static_cast<std::uint8_t>(s);
      seed[33] = static_cast<std::uint8_t>(r);
      if (!rej_ntt_poly(xof, seed, a.row[r].p[s])) return false;
    }
  }
  return true;
}

bool expand_s(Xof& xof, std::span<const std::uint8_t, kRhoPrimeBytes> rho_prime, VecL& s1,
              VecK& s2) {
  Wiped<std::array<std::uint8_t, kRhoPrimeBytes + 2>> seed;
  std::memcpy(seed.data(), rho_prime.data(), kRhoPrimeBytes);
  for (int r = 0; r < kL + kK; ++r) {
    // One running index covers both vectors: s1 takes 0 to kL - 1 and s2 continues from kL, so no
    // two polynomials share a seed.
    seed[kRhoPrimeBytes] = static_cast<std::uint8_t>(r);
    seed[kRhoPrimeBytes + 1] = 0;
    if (!rej_bounded_poly(xof, seed, r < kL ? s1.p[r] : s2.p[r - kL])) return false;
  }
  return true;
}

bool expand_mask(Xof& xof, std::span<const std::uint8_t, kRhoPrimeBytes> rho_pp,
                 std::uint16_t kappa, VecL& y) {
  Wiped<std::array<std::uint8_t, kRhoPrimeBytes + 2>> seed;
  Wiped<std::array<std::uint8_t, kZPolyBytes>> buf;
  std::memcpy(seed.data(), rho_pp.data(), kRhoPrimeBytes);
  for (int r = 0; r < kL; ++r) {
    const auto counter = static_cast<std::uint16_t>(kappa + r);
    seed[kRhoPrimeBytes] = static_cast<std::uint8_t>(counter & 0xff);
    seed[kRhoPrimeBytes + 1] = static_cast<std::uint8_t>(counter >> 8);
    if (!xof.hash(Shake::k256, {seed}, buf)) return false;
    // Two coefficients of 20 bits in every five bytes, least significant bits first.
    auto& c = y.p[r].c;
    for (int i = 0; i < kN / 2; ++i) {
      const std::uint8_t* b = buf.data() + 5 * i;
      const std::uint32_t lo =
          b[0] | (std::uint32_t{b[1]} << 8) | (static_cast<std::uint32_t>(b[2] & 0x0f) << 16);
      const std::uint32_t hi =
          (b[2] >> 4) | (std::uint32_t{b[3]} << 4) | (std::uint32_t{b[4]} << 12);
      // With gamma1 = 2^19, the value 0 gives gamma1 and 2^20 - 1 gives -gamma1 + 1, so every
      // 20-bit value is usable and nothing is rejected.
      c[2 * i] = kGamma1 - static_cast<std::int32_t>(lo);
      c[2 * i + 1] = kGamma1 - static_cast<std::int32_t>(hi);
    }
  }
  return true;
}

// In signing, a rejected attempt's challenge derives from its secret mask, so the stream is
// wiped like the challenge itself.
bool sample_in_ball(Xof& xof, std::span<const std::uint8_t, kLambdaBytes> c_tilde, Poly& c) {
  Wiped<std::array<std::uint8_t, 4 * kShake256Rate * 4>> buf;
  std::size_t len = kBallFirst;
  if (!xof.hash(Shake::k256, {c_tilde}, std::span(buf.data(), len))) return false;
  std::uint64_t signs = 0;
  // The first 8 bytes supply the sign bits, one per nonzero coefficient; positions are read from
  // byte 8 on.
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t{buf[i]} << (8 * i);
  std::size_t pos = 8;
  c.c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    std::size_t j = 0;
    do {
      if (pos == len) {
        len += kShake256Rate;
        if (len > buf.size() || !xof.hash(Shake::k256, {c_tilde}, std::span(buf.data(), len))) {
          return false;
        }
      }
      j = buf[pos++];
    } while (j > static_cast<std::size_t>(i));
    // c[i] is still zero here, so moving c[j] into it before overwriting c[j] keeps any earlier
    // entry, and each round adds exactly one nonzero coefficient, also when j == i.
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
  return true;
}

}  // namespace fv::mldsa65::detail
