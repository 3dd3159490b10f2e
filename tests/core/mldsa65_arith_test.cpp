// The arithmetic, encodings and sampling under ML-DSA-65, checked against their definitions.
#include <gtest/gtest.h>

#include "tests/support/hex.h"

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <openssl/evp.h>

#include "core/src/suite/mldsa/encode.h"
#include "core/src/suite/mldsa/params.h"
#include "core/src/suite/mldsa/poly.h"
#include "core/src/suite/mldsa/sample.h"

namespace {

using namespace fv::mldsa65::detail;

std::int64_t mod_q(std::int64_t a) {
  // The % operator keeps the sign of its left side, so kQ is added before the second %: -1 becomes
  // kQ - 1.
  return ((a % kQ) + kQ) % kQ;
}

// r mod+- alpha: the representative in (-alpha/2, alpha/2].
std::int64_t mod_pm(std::int64_t r, std::int64_t alpha) {
  std::int64_t v = ((r % alpha) + alpha) % alpha;
  // With alpha 8, 4 stays 4 and 5 becomes -3, so the upper end is included and the lower is not.
  return v > alpha / 2 ? v - alpha : v;
}

Poly random_poly(std::mt19937& rng, std::int32_t lo, std::int32_t hi) {
  std::uniform_int_distribution<std::int32_t> dist(lo, hi);
  Poly p;
  for (auto& c : p.c) c = dist(rng);
  return p;
}

TEST(MlDsa65Arith, NttMultiplicationIsNegacyclicProduct) {
  std::mt19937 rng(1);
  for (int round = 0; round < 4; ++round) {
    const Poly a = random_poly(rng, -kQ + 1, kQ - 1);
    const Poly b = random_poly(rng, -kGamma1, kGamma1);
    std::array<std::int64_t, kN> expect{};
    for (int i = 0; i < kN; ++i) {
      for (int j = 0; j < kN; ++j) {
        const std::int64_t prod = mod_q(std::int64_t{a.c[i]} * b.c[j]);
        // X^256 equals -1 in this ring, so a product past the top wraps round with its sign
        // flipped: i = 200 and j = 100 subtract from coefficient 44.
        if (i + j < kN) {
          expect[i + j] = mod_q(expect[i + j] + prod);
        } else {
          expect[i + j - kN] = mod_q(expect[i + j - kN] - prod);
        }
      }
    }
    Poly a_hat = a, b_hat = b, r;
    ntt(a_hat);
    ntt(b_hat);
    // The Montgomery product leaves a factor of 2^-32 that invntt_tomont cancels, so only the two
    // together give the plain product.
    pointwise_montgomery(r, a_hat, b_hat);
    invntt_tomont(r);
    for (int i = 0; i < kN; ++i) {
      ASSERT_GT(r.c[i], -kQ);
      ASSERT_LT(r.c[i], kQ);
      ASSERT_EQ(freeze(r.c[i]), expect[i]) << "coefficient " << i;
    }
  }
}

TEST(MlDsa65Arith, RoundingMatchesDefinitionsForEveryResidue) {
  constexpr std::int64_t kAlpha = 2 * kGamma2;
  for (std::int32_t r = 0; r < kQ; ++r) {
    std::int32_t a1, a0;
    power2round(r, a1, a0);
    // Splits r into a1 * 2^13 + a0 with a0 in (-4096, 4096]: 4096 gives (0, 4096) and 4097 gives
    // (1, -4095).
    const std::int64_t p0 = mod_pm(r, std::int64_t{1} << kD);
    if (a0 != p0 || a1 != (r - p0) >> kD) FAIL() << "Power2Round " << r;

    decompose(r, a1, a0);
    std::int64_t d0 = mod_pm(r, kAlpha);
    std::int64_t d1 = (r - d0) / kAlpha;
    // Near the top, r rounds to kQ - 1, which would give a high part of 16. It becomes 0 and the
    // low part drops by one, since kQ - 1 is -1 modulo kQ; r = kQ - 1 gives (0, -1).
    if (r - d0 == kQ - 1) {
      d1 = 0;
      d0 -= 1;
    }
    if (a0 != d0 || a1 != d1) FAIL() << "Decompose " << r;

    const std::int32_t up = use_hint(r, true);
    // A hint moves the high part one step towards the side r lies on, round a circle of 16 values;
    // adding 15 is a step down, so 0 goes to 15 when d0 is not positive.
    const std::int32_t expect_up = d0 > 0 ? (d1 + 1) % 16 : (d1 + 15) % 16;
    if (up != expect_up || use_hint(r, false) != d1) FAIL() << "UseHint " << r;
  }
}

TEST(MlDsa65Arith, ReductionsStayInRange) {
  for (const std::int32_t a :
       {0, 1, kQ - 1, kQ, -kQ, 2 * kQ, -2 * kQ + 3, 2147483647 - (1 << 22), -2147483647}) {
    SCOPED_TRACE(a);
    const std::int32_t f = freeze(a);
    EXPECT_GE(f, 0);
    EXPECT_LT(f, kQ);
    EXPECT_EQ(f, mod_q(a));
  }
  EXPECT_EQ(centered((kQ - 1) / 2), (kQ - 1) / 2);
  EXPECT_EQ(centered((kQ + 1) / 2), -(kQ - 1) / 2);
}

TEST(MlDsa65Arith, PackingRoundTrips) {
  std::mt19937 rng(2);
  // Sized for z, whose 20-bit coefficients make it the longest of the four encodings, so one
  // buffer serves every case.
  std::vector<std::uint8_t> buf(kZPolyBytes);
  struct Case {
    const char* name;
    std::int32_t lo, hi;
    void (*pack)(const Poly&, std::uint8_t*);
    void (*unpack)(const std::uint8_t*, Poly&);
  };
  const Case cases[] = {
      {"t1", 0, 1023, pack_t1, unpack_t1},
      {"t0", -(1 << 12) + 1, 1 << 12, pack_t0, unpack_t0},
      {"eta", -kEta, kEta, pack_eta, unpack_eta},
      {"z", -kGamma1 + 1, kGamma1, pack_z, unpack_z},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Poly& p : {random_poly(rng, c.lo, c.hi), random_poly(rng, c.lo, c.lo),
                          random_poly(rng, c.hi, c.hi)}) {
      Poly back;
      c.pack(p, buf.data());
      c.unpack(buf.data(), back);
      EXPECT_EQ(back.c, p.c);
    }
  }
}

// Hint encodings: positions, then cumulative counts at [omega, omega + k).
struct HintCase {
  // More than a label: the name "omega hints" selects the row that is filled in by the loop below.
  const char* name;
  std::vector<std::pair<int, int>> bytes;  // index, value; the rest zero
  bool valid;
};

TEST(MlDsa65Arith, HintUnpackRejectsMalformedEncodings) {
  // A valid encoding has counts that never fall or exceed omega, positions that strictly rise
  // within a polynomial, and zeros after the last one used. In the second row the counts 1, 1, 2,
  // 2, 2, 2 put position 3 in polynomial 0 and position 9 in polynomial 2.
  const HintCase cases[] = {
      {"no hints", {}, true},
      {"one hint in each polynomial",
       {{0, 3},
        {1, 9},
        {kOmega, 1},
        {kOmega + 1, 1},
        {kOmega + 2, 2},
        {kOmega + 3, 2},
        {kOmega + 4, 2},
        {kOmega + 5, 2}},
       true},
      {"omega hints", {}, true},
      {"count decreasing", {{0, 1}, {kOmega, 1}}, false},
      {"count above omega", {{kOmega + 5, kOmega + 1}}, false},
      {"positions repeated",
       {{0, 4},
        {1, 4},
        {kOmega, 2},
        {kOmega + 1, 2},
        {kOmega + 2, 2},
        {kOmega + 3, 2},
        {kOmega + 4, 2},
        {kOmega + 5, 2}},
       false},
      {"positions decreasing",
       {{0, 9},
        {1, 4},
        {kOmega, 2},
        {kOmega + 1, 2},
        {kOmega + 2, 2},
        {kOmega + 3, 2},
        {kOmega + 4, 2},
        {kOmega + 5, 2}},
       false},
      {"nonzero padding", {{kOmega - 1, 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, kHintBytes> enc{};
    for (const auto& [i, v] : c.bytes) enc[i] = static_cast<std::uint8_t>(v);
    if (std::string(c.name) == "omega hints") {
      for (int i = 0; i < kOmega; ++i) enc[i] = static_cast<std::uint8_t>(i);
      for (int i = 0; i < kK; ++i) enc[kOmega + i] = kOmega;
    }
    VecK h;
    EXPECT_EQ(unpack_hint(enc, h), c.valid);
    if (c.valid) {
      // Left uninitialized, so the comparison relies on pack_hint writing every byte, zero padding
      // included.
      std::array<std::uint8_t, kHintBytes> again;
      pack_hint(h, again);
      EXPECT_EQ(again, enc);
    }
  }
}

std::vector<std::uint8_t> one_shot_shake256(const std::vector<std::uint8_t>& in, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), n), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

// RejBoundedPoly straight from its definition over one long squeeze.
Poly rej_bounded_by_definition(const std::vector<std::uint8_t>& seed) {
  // About 228 bytes are needed on average, as 9 of 16 nibble values pass; the loop has no bound on
  // pos and relies on 4096 being ample.
  const std::vector<std::uint8_t> stream = one_shot_shake256(seed, 4096);
  Poly a{};
  int j = 0;
  for (std::size_t pos = 0; j < kN; ++pos) {
    for (const int z : {stream[pos] & 15, stream[pos] >> 4}) {
      // Values 0 to 8 map to 4 down to -4 and larger nibbles are skipped, low nibble first: 0x92
      // gives 2 and then nothing. The test on j stops the high nibble when the low one filled the
      // last place.
      if (z < 9 && j < kN) a.c[j++] = 4 - z;
    }
  }
  return a;
}

// These rho' values each have one polynomial that needs more than the first 272 bytes of
// SHAKE256 output (s2[5] needs 275, s1[3] needs 277): the rare path that re-squeezes longer.
TEST(MlDsa65Sampling, ExpandSPastTheFirstSqueeze) {
  const char* const seeds[] = {
      "65a0f5a542b339cbba39825163e47d89bc080dab5b96db94afd0468fc6e3d1e2"
      "36f123099dd712ea1cedee1fce264ffa49c345ef4fe4a95e35ac79c555ebfd8a",
      "517529bf2e620daa3e90ee5f5651e3cc88412d01a89ff64c70afd0b808ed81aa"
      "47f1f42539be29cecfc69a99c43269cdbdd14f76f6b7e85b4a7637ea0e6356c9",
  };
  for (const char* hex : seeds) {
    const std::vector<std::uint8_t> rho_prime = fv::test::from_hex(hex);
    ASSERT_EQ(rho_prime.size(), kRhoPrimeBytes);
    Xof xof;
    VecL s1;
    VecK s2;
    ASSERT_TRUE(expand_s(
        xof, std::span<const std::uint8_t, kRhoPrimeBytes>(rho_prime.data(), kRhoPrimeBytes), s1,
        s2));
    for (int r = 0; r < kL + kK; ++r) {
      SCOPED_TRACE(r);
      std::vector<std::uint8_t> seed = rho_prime;
      // The nonce is two little-endian bytes and runs on from s1 into s2, so s2[5] uses kL + 5 =
      // 10.
      seed.push_back(static_cast<std::uint8_t>(r));
      seed.push_back(0);
      EXPECT_EQ((r < kL ? s1.p[r] : s2.p[r - kL]).c, rej_bounded_by_definition(seed).c);
    }
  }
}

}  // namespace
