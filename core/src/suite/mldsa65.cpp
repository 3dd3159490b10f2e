/*
 * Generates ML-DSA-65 keys from a seed, signs messages and verifies signatures. The exported
 * functions wrap three internal routines, and the signing and verifying wrappers supply the
 * message as prefix, context and body, which are hashed together with a digest of the public key.
 * Signing repeats attempts with fresh masks until one passes all the norm and hint tests, while
 * verification rebuilds the signer's commitment from the signature and compares challenge hashes.
 * Products are taken in the NTT domain, so vectors are transformed first and brought back before
 * any rounding or norm test. On failure the key generation and signing wrappers clear their
 * outputs.
 */
#include "core/src/suite/mldsa65.h"

#include <array>
#include <cstring>

#include "core/src/secret.h"
#include "core/src/suite/mldsa/encode.h"
#include "core/src/suite/mldsa/params.h"
#include "core/src/suite/mldsa/poly.h"
#include "core/src/suite/mldsa/sample.h"
#include "core/src/suite/mldsa/xof.h"

namespace fv::mldsa65 {
namespace {

using namespace detail;

// FIPS 204 lets a signer give up after a bounded number of attempts, but no fewer than 814.
// Each attempt succeeds with probability about 1/5, so the bound is never reached in practice.
constexpr int kMaxSignAttempts = 1000;

// The public header states its sizes as plain numbers, so this ties them to the sizes the encoders
// work with.
static_assert(kPublicKeyBytes == kPkBytes && kSecretKeyBytes == kSkBytes &&
              kSignatureBytes == kSigBytes);

template <int N>
void ntt_all(PolyVec<N>& v) {
  for (auto& p : v.p) ntt(p);
}

// r = invNTT(row . v) for every row of A, each coefficient left in (-q, q).
void matrix_times(const Matrix& a, const VecL& v_hat, VecK& r) {
  for (int i = 0; i < kK; ++i) {
    // The first product overwrites r, so its old contents do not matter; the remaining columns are
    // added to it.
    pointwise_montgomery(r.p[i], a.row[i].p[0], v_hat.p[0]);
    for (int j = 1; j < kL; ++j) pointwise_acc_montgomery(r.p[i], a.row[i].p[j], v_hat.p[j]);
    // The inverse transform adds without reducing, so its bound can double in each of 8 layers.
    // Starting below q it stays under 256q, which just fits 32 bits; the unreduced sum of kL
    // products might not.
    poly_reduce32(r.p[i]);
    invntt_tomont(r.p[i]);
  }
}

// The formatted message M' = prefix || context || message; the internal interface leaves the
// first two empty.
struct FormattedMessage {
  std::span<const std::uint8_t> prefix;
  std::span<const std::uint8_t> context;
  std::span<const std::uint8_t> message;
};

// The parts are hashed back to back with no separators, so a caller that passes a context must
// also encode its length in the prefix.
bool compute_mu(Xof& xof, std::span<const std::uint8_t, kTrBytes> tr, const FormattedMessage& m,
                std::span<std::uint8_t, kMuBytes> mu) {
  return xof.hash(Shake::k256, {tr, m.prefix, m.context, m.message}, mu);
}

// Every secret intermediate of key generation sits in this one struct, so a single Wiped object
// covers them on each return path.
struct KeygenState {
  std::array<std::uint8_t, kRhoBytes + kRhoPrimeBytes + kKeyBytes> expanded;
  VecL s1;
  VecL s1_hat;
  VecK s2;
  VecK t;
  Poly t0;
};

bool keygen_impl(std::span<const std::uint8_t, kSeedBytes> seed,
                 std::span<std::uint8_t, kPublicKeyBytes> pk,
                 std::span<std::uint8_t, kSecretKeyBytes> sk) {
  Xof xof;
  Wiped<KeygenState> st;
  // The dimensions are hashed after the seed, so the same seed gives unrelated keys under another
  // parameter set.
  const std::array<std::uint8_t, 2> dims = {kK, kL};
  if (!xof.hash(Shake::k256, {seed, dims}, st.expanded)) return false;
  const std::span<const std::uint8_t, kRhoBytes> rho(st.expanded.data(), kRhoBytes);
  const std::span<const std::uint8_t, kRhoPrimeBytes> rho_prime(st.expanded.data() + kRhoBytes,
                                                                kRhoPrimeBytes);
  const std::uint8_t* key = st.expanded.data() + kRhoBytes + kRhoPrimeBytes;

  Matrix a;
  if (!expand_a(xof, rho, a) || !expand_s(xof, rho_prime, st.s1, st.s2)) return false;
  // The transform works in place, and the plain s1 is still needed for packing into the secret
  // key.
  st.s1_hat = st.s1;
  ntt_all(st.s1_hat);
  matrix_times(a, st.s1_hat, st.t);

  std::uint8_t* out = pk.data();
  std::memcpy(out, rho.data(), kRhoBytes);
  out += kRhoBytes;
  // t0 is the last field of the secret key. It is written here, ahead of s1 and s2, because the
  // rounding loop yields t1 and t0 together.
  std::uint8_t* t0_out = sk.data() + kRhoBytes + kKeyBytes + kTrBytes + (kL + kK) * kEtaPolyBytes;
  for (int i = 0; i < kK; ++i) {
    Poly t1;
    for (int n = 0; n < kN; ++n) {
      // The sum can be negative or reach past q, and power2round needs a canonical input. With d =
      // 13, the value 5000 splits into t1 = 1 and t0 = 5000 - 8192 = -3192.
      power2round(freeze(st.t.p[i].c[n] + st.s2.p[i].c[n]), t1.c[n], st.t0.c[n]);
    }
    pack_t1(t1, out + i * kT1PolyBytes);
    pack_t0(st.t0, t0_out + i * kT0PolyBytes);
  }

  std::uint8_t* s = sk.data();
  std::memcpy(s, rho.data(), kRhoBytes);
  std::memcpy(s + kRhoBytes, key, kKeyBytes);
  // This hash covers the whole public key, so it must come after rho and every t1 polynomial have
  // been written.
  if (!xof.hash(Shake::k256, {pk},
                std::span<std::uint8_t, kTrBytes>(s + kRhoBytes + kKeyBytes, kTrBytes))) {
    return false;
  }
  s += kRhoBytes + kKeyBytes + kTrBytes;
  for (int j = 0; j < kL; ++j, s += kEtaPolyBytes) pack_eta(st.s1.p[j], s);
  for (int i = 0; i < kK; ++i, s += kEtaPolyBytes) pack_eta(st.s2.p[i], s);
  return true;
}

// key, mu, rho_pp and the vectors s1_hat, s2_hat and t0_hat are set once per signature and only
// read by the attempts. The other fields are scratch that each attempt fills again before reading.
struct SignState {
  std::array<std::uint8_t, kKeyBytes> key;
  std::array<std::uint8_t, kMuBytes> mu;
  std::array<std::uint8_t, kRhoPrimeBytes> rho_pp;
  VecL s1_hat;
  VecK s2_hat;
  VecK t0_hat;
  VecL y;
  VecL y_hat;
  VecK w;
  VecL z;
  VecK r;  // w - c s2, canonical
  VecK hint;
  Poly tmp;
  Poly w1;
  std::array<std::uint8_t, kK * kW1PolyBytes> w1_packed;
  std::array<std::uint8_t, kLambdaBytes> c_tilde;
  Poly c_hat;
};

// A rejection means try again with the next mask, while a hash failure ends signing at once.
enum class Attempt { kAccepted, kRejected, kHashFailed };

// One pass of the signing loop with the mask numbered from kappa.
Attempt sign_attempt(SignState& st, const Matrix& a, Xof& xof, std::uint16_t kappa,
                     std::span<std::uint8_t, kSignatureBytes> sig) {
  if (!expand_mask(xof, st.rho_pp, kappa, st.y)) return Attempt::kHashFailed;
  st.y_hat = st.y;
  ntt_all(st.y_hat);
  matrix_times(a, st.y_hat, st.w);
  for (int i = 0; i < kK; ++i) {
    for (int n = 0; n < kN; ++n) {
      // The canonical w is stored back because the s2 check below subtracts from it again.
      st.w.p[i].c[n] = freeze(st.w.p[i].c[n]);
      st.w1.c[n] = high_bits(st.w.p[i].c[n]);
    }
    pack_w1(st.w1, st.w1_packed.data() + i * kW1PolyBytes);
  }
  if (!xof.hash(Shake::k256, {st.mu, st.w1_packed}, st.c_tilde) ||
      !sample_in_ball(xof, st.c_tilde, st.c_hat)) {
    return Attempt::kHashFailed;
  }
  // From here on c_hat holds the transformed challenge; the plain one is not needed again.
  ntt(st.c_hat);

  for (int j = 0; j < kL; ++j) {
    // The product carries a factor 2^-32 that invntt_tomont cancels, so tmp ends up as plain c *
    // s1 in (-q, q).
    pointwise_montgomery(st.tmp, st.c_hat, st.s1_hat.p[j]);
    invntt_tomont(st.tmp);
    for (int n = 0; n < kN; ++n) st.z.p[j].c[n] = centered(freeze(st.y.p[j].c[n] + st.tmp.c[n]));
    // A coefficient of c * s1 is at most beta in size, so below gamma1 - beta each z value could
    // have come from any secret. Without this test, the signatures would leak s1.
    if (exceeds_norm(st.z.p[j], kGamma1 - kBeta)) return Attempt::kRejected;
  }

  for (int i = 0; i < kK; ++i) {
    pointwise_montgomery(st.tmp, st.c_hat, st.s2_hat.p[i]);
    invntt_tomont(st.tmp);
    for (int n = 0; n < kN; ++n) {
      st.r.p[i].c[n] = freeze(st.w.p[i].c[n] - st.tmp.c[n]);
      std::int32_t r1;
      // The product coefficient in tmp was used up on the line before, so its slot now takes the
      // low part for the norm test.
      decompose(st.r.p[i].c[n], r1, st.tmp.c[n]);
    }
    // When the low part stays below gamma2 - beta, adding c * s2 back cannot change the high bits,
    // so w - c s2 still rounds to the w1 that was hashed.
    if (exceeds_norm(st.tmp, kGamma2 - kBeta)) return Attempt::kRejected;
  }

  int ones = 0;
  for (int i = 0; i < kK; ++i) {
    pointwise_montgomery(st.tmp, st.c_hat, st.t0_hat.p[i]);
    invntt_tomont(st.tmp);
    poly_freeze(st.tmp);
    if (exceeds_norm(st.tmp, kGamma2)) return Attempt::kRejected;
    // MakeHint(-ct0, w - cs2 + ct0): whether adding ct0 moves the high bits of w - cs2.
    for (int n = 0; n < kN; ++n) {
      const std::int32_t r = st.r.p[i].c[n];
      // The verifier can compute only r + ct0, since it lacks t0. The hint marks the places where
      // that rounds differently from r, so use_hint can get back to w1.
      const std::int32_t h = high_bits(freeze(r + st.tmp.c[n])) != high_bits(r);
      st.hint.p[i].c[n] = h;
      ones += h;
    }
  }
  // The hint encoding has room for at most kOmega positions, so this test must come before
  // packing.
  if (ones > kOmega) return Attempt::kRejected;

  // The signature is written only after every test has passed. Its parts take 48 + 5 * 640 + 61 =
  // 3309 bytes.
  std::memcpy(sig.data(), st.c_tilde.data(), kLambdaBytes);
  for (int j = 0; j < kL; ++j) pack_z(st.z.p[j], sig.data() + kLambdaBytes + j * kZPolyBytes);
  pack_hint(st.hint, std::span<std::uint8_t, kHintBytes>(
                         sig.data() + kLambdaBytes + kL * kZPolyBytes, kHintBytes));
  return Attempt::kAccepted;
}

bool sign_impl(std::span<const std::uint8_t, kSecretKeyBytes> sk, const FormattedMessage& m,
               std::span<const std::uint8_t, kRndBytes> rnd,
               std::span<std::uint8_t, kSignatureBytes> sig) {
  Xof xof;
  Wiped<SignState> st;
  const std::span<const std::uint8_t, kRhoBytes> rho(sk.data(), kRhoBytes);
  std::memcpy(st.key.data(), sk.data() + kRhoBytes, kKeyBytes);
  const std::span<const std::uint8_t, kTrBytes> tr(sk.data() + kRhoBytes + kKeyBytes, kTrBytes);
  const std::uint8_t* s = sk.data() + kRhoBytes + kKeyBytes + kTrBytes;
  // The _hat vectors hold plain coefficients until the ntt_all calls below transform them in
  // place.
  for (int j = 0; j < kL; ++j, s += kEtaPolyBytes) unpack_eta(s, st.s1_hat.p[j]);
  for (int i = 0; i < kK; ++i, s += kEtaPolyBytes) unpack_eta(s, st.s2_hat.p[i]);
  for (int i = 0; i < kK; ++i, s += kT0PolyBytes) unpack_t0(s, st.t0_hat.p[i]);
  ntt_all(st.s1_hat);
  ntt_all(st.s2_hat);
  ntt_all(st.t0_hat);

  Matrix a;
  // mu must be ready before rho_pp is derived from it. The masks depend only on the key, rnd and
  // mu, so equal inputs give the same signature.
  if (!expand_a(xof, rho, a) || !compute_mu(xof, tr, m, st.mu) ||
      !xof.hash(Shake::k256, {st.key, rnd, st.mu}, st.rho_pp)) {
    return false;
  }
  for (int attempt = 0; attempt < kMaxSignAttempts; ++attempt) {
    // Each attempt uses kL counters, so stepping by kL keeps masks from repeating: attempt 3 takes
    // 15 to 19. The largest counter, 4999, fits 16 bits.
    switch (sign_attempt(st, a, xof, static_cast<std::uint16_t>(attempt * kL), sig)) {
      case Attempt::kAccepted:
        return true;
      case Attempt::kHashFailed:
        return false;
      case Attempt::kRejected:
        break;
    }
  }
  return false;
}

bool verify_impl(std::span<const std::uint8_t, kPublicKeyBytes> pk, const FormattedMessage& m,
                 std::span<const std::uint8_t> signature) {
  // The fixed offsets used below rely on this length check.
  if (signature.size() != kSignatureBytes) return false;
  const std::uint8_t* sig = signature.data();
  const std::span<const std::uint8_t, kLambdaBytes> c_tilde(sig, kLambdaBytes);
  VecL z;
  for (int j = 0; j < kL; ++j) unpack_z(sig + kLambdaBytes + j * kZPolyBytes, z.p[j]);
  VecK hint;
  if (!unpack_hint(std::span<const std::uint8_t, kHintBytes>(sig + kLambdaBytes + kL * kZPolyBytes,
                                                             kHintBytes),
                   hint)) {
    return false;
  }
  // The norm test must run before ntt_all(z), which overwrites the plain coefficients.
  for (const auto& p : z.p) {
    if (exceeds_norm(p, kGamma1 - kBeta)) return false;
  }

  Xof xof;
  Matrix a;
  std::array<std::uint8_t, kTrBytes> tr;
  std::array<std::uint8_t, kMuBytes> mu;
  Poly c_hat;
  const std::span<const std::uint8_t, kRhoBytes> rho(pk.data(), kRhoBytes);
  // The public key does not carry tr, so it is hashed again here, before compute_mu uses it.
  if (!expand_a(xof, rho, a) || !xof.hash(Shake::k256, {pk}, tr) || !compute_mu(xof, tr, m, mu) ||
      !sample_in_ball(xof, c_tilde, c_hat)) {
    return false;
  }
  ntt(c_hat);
  ntt_all(z);

  VecK w;
  std::array<std::uint8_t, kK * kW1PolyBytes> w1_packed;
  for (int i = 0; i < kK; ++i) {
    Poly t1;
    unpack_t1(pk.data() + kRhoBytes + i * kT1PolyBytes, t1);
    // t1 has 10 bits, so the largest result is 1023 * 8192 = 8380416 = q - 1, which is still
    // canonical.
    for (auto& c : t1.c) c <<= kD;
    ntt(t1);
    Poly& wi = w.p[i];
    pointwise_montgomery(wi, a.row[i].p[0], z.p[0]);
    for (int j = 1; j < kL; ++j) pointwise_acc_montgomery(wi, a.row[i].p[j], z.p[j]);
    Poly ct1;
    pointwise_montgomery(ct1, c_hat, t1);
    // This forms Az - c * t1 * 2^d while still in the NTT domain, so one inverse transform per row
    // is enough. For a genuine signature it equals w - c s2 + c t0.
    for (int n = 0; n < kN; ++n) wi.c[n] -= ct1.c[n];
    poly_reduce32(wi);
    invntt_tomont(wi);
    Poly w1;
    for (int n = 0; n < kN; ++n) w1.c[n] = use_hint(freeze(wi.c[n]), hint.p[i].c[n] != 0);
    pack_w1(w1, w1_packed.data() + i * kW1PolyBytes);
  }
  std::array<std::uint8_t, kLambdaBytes> c_tilde_check;
  if (!xof.hash(Shake::k256, {mu, w1_packed}, c_tilde_check)) return false;
  // The signature holds only the challenge hash and not w1, so a match shows that the rebuilt w1
  // and mu agree with the signer's.
  return equal_constant_time(c_tilde_check.data(), kLambdaBytes, c_tilde.data(), kLambdaBytes);
}

}  // namespace

bool keygen_internal(std::span<const std::uint8_t, kSeedBytes> seed,
                     std::span<std::uint8_t, kPublicKeyBytes> public_key,
                     std::span<std::uint8_t, kSecretKeyBytes> secret_key) {
  if (keygen_impl(seed, public_key, secret_key)) return true;
  // A half-made key must never be used.
  wipe_memory(secret_key.data(), secret_key.size());
  std::memset(public_key.data(), 0, public_key.size());
  return false;
}

bool sign_internal(std::span<const std::uint8_t, kSecretKeyBytes> secret_key,
                   std::span<const std::uint8_t> formatted_message,
                   std::span<const std::uint8_t, kRndBytes> rnd,
                   std::span<std::uint8_t, kSignatureBytes> signature) {
  // The caller has already formatted the message, so the prefix and context stay empty and add
  // nothing to the hash.
  if (sign_impl(secret_key, {{}, {}, formatted_message}, rnd, signature)) return true;
  std::memset(signature.data(), 0, signature.size());
  return false;
}

bool sign(std::span<const std::uint8_t, kSecretKeyBytes> secret_key,
          std::span<const std::uint8_t> message, std::span<const std::uint8_t> context,
          std::span<const std::uint8_t, kRndBytes> rnd,
          std::span<std::uint8_t, kSignatureBytes> signature) {
  if (context.size() <= kMaxContextBytes) {
    // The length check above makes the one-byte cast exact; a 3-byte context gives the prefix 0,
    // 3. The array must outlive the call because only a span to it is passed.
    const std::array<std::uint8_t, 2> prefix = {0, static_cast<std::uint8_t>(context.size())};
    if (sign_impl(secret_key, {prefix, context, message}, rnd, signature)) return true;
  }
  std::memset(signature.data(), 0, signature.size());
  return false;
}

bool verify_internal(std::span<const std::uint8_t, kPublicKeyBytes> public_key,
                     std::span<const std::uint8_t> formatted_message,
                     std::span<const std::uint8_t> signature) {
  return verify_impl(public_key, {{}, {}, formatted_message}, signature);
}

bool verify(std::span<const std::uint8_t, kPublicKeyBytes> public_key,
            std::span<const std::uint8_t> message, std::span<const std::uint8_t> context,
            std::span<const std::uint8_t> signature) {
  // An over-long context is refused before the cast, which would otherwise wrap: 256 would be
  // encoded as 0.
  if (context.size() > kMaxContextBytes) return false;
  const std::array<std::uint8_t, 2> prefix = {0, static_cast<std::uint8_t>(context.size())};
  return verify_impl(public_key, {prefix, context, message}, signature);
}

}  // namespace fv::mldsa65
