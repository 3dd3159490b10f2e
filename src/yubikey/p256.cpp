/*
 * Does the P-256 work on top of OpenSSL: checking and converting points, strict decoding of DER
 * signatures, low-s form, verification, key recovery, and the two operations on a secret scalar.
 * Outside points pass through decode_point or OpenSSL's own key import before they are used.
 * Recovery builds on the other parts, as it verifies its result before returning it. OpenSSL
 * objects sit in owning pointers, so early returns release them, and most failures show up as none
 * or false without a reason.
 */
#include "src/yubikey/p256.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "core/src/openssl_ptr.h"

namespace fv {
namespace {

using Group = OpenSslPtr<EC_GROUP>;
using Point = OpenSslPtr<EC_POINT>;
using Bn = OpenSslPtr<BIGNUM>;

Group p256_group() {
  return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

// Reads the bytes as an unsigned big-endian number.
Bn bn_from(std::span<const std::uint8_t> bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Pads with zeros on the left to exactly 32 bytes and fails if the value needs more.
bool bn_to_32(const BIGNUM* value, std::array<std::uint8_t, 32>& out) {
  return BN_bn2binpad(value, out.data(), 32) == 32;
}

// Accepts any encoding OpenSSL can read, compressed ones included, and gives null on any failure.
Point decode_point(const EC_GROUP* group, std::span<const std::uint8_t> bytes, BN_CTX* ctx) {
  Point point(EC_POINT_new(group));
  if (!point) return nullptr;
  if (EC_POINT_oct2point(group, point.get(), bytes.data(), bytes.size(), ctx) != 1) return nullptr;
  // The point at infinity has a valid encoding of its own, a single zero byte, but is no usable
  // public key.
  if (EC_POINT_is_at_infinity(group, point.get())) return nullptr;
  if (EC_POINT_is_on_curve(group, point.get(), ctx) != 1) return nullptr;
  return point;
}

std::optional<std::array<std::uint8_t, 65>> encode_point(const EC_GROUP* group,
                                                         const EC_POINT* point, BN_CTX* ctx) {
  std::array<std::uint8_t, 65> out{};
  // OpenSSL returns the number of bytes written, or 0 on failure; anything but 65 (0x04, x, y) is
  // refused.
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                         ctx) != out.size()) {
    return std::nullopt;
  }
  return out;
}

// Reads one DER INTEGER at `pos`, advancing it. Magnitude at most 32 bytes, non-negative,
// minimally encoded.
std::optional<std::array<std::uint8_t, 32>> read_der_integer(std::span<const std::uint8_t> der,
                                                             std::size_t& pos) {
  // The subtraction is unsigned, so pos must not be past the end. decode_der_ecdsa starts at 2
  // with at least two bytes present, and each advance here is checked first.
  if (der.size() - pos < 2 || der[pos] != 0x02) return std::nullopt;
  const std::size_t length = der[pos + 1];
  pos += 2;
  // 33 allows for 32 bytes of magnitude plus a zero byte in front. The limit also shuts out the
  // long length form, whose first byte is 0x80 or more.
  if (length == 0 || length > 33 || der.size() - pos < length) return std::nullopt;
  std::span<const std::uint8_t> value = der.subspan(pos, length);
  pos += length;
  if (value[0] & 0x80) return std::nullopt;  // negative
  // A leading zero is allowed only where the next byte would otherwise read as a sign: 00 80 gives
  // 80, while 00 7F is refused. A lone 00 passes as zero and is turned down later by
  // decode_der_ecdsa.
  if (value[0] == 0x00 && length > 1) {
    if (!(value[1] & 0x80)) return std::nullopt;  // superfluous leading zero
    value = value.subspan(1);
  }
  if (value.size() > 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  // Right-aligns the value, so short integers get zeros in front.
  std::copy(value.begin(), value.end(), out.begin() + (32 - value.size()));
  return out;
}

}  // namespace

bool is_valid_p256_point(std::span<const std::uint8_t, 65> point) {
  // Insists on the plain uncompressed form; OpenSSL would also read the 65-byte hybrid forms that
  // start with 0x06 or 0x07.
  if (point[0] != 0x04) return false;
  Group group = p256_group();
  OpenSslPtr<BN_CTX> ctx(BN_CTX_new());
  if (!group || !ctx) return false;
  return decode_point(group.get(), point, ctx.get()) != nullptr;
}

// Only R1 keys are on this curve. decode_point solves the curve equation for y, and fails if no
// point has the given x.
std::optional<std::array<std::uint8_t, 65>> decompress_p256_key(const PublicKey& key) {
  if (key.kind != KeyKind::R1) return std::nullopt;
  Group group = p256_group();
  OpenSslPtr<BN_CTX> ctx(BN_CTX_new());
  if (!group || !ctx) return std::nullopt;
  Point point = decode_point(group.get(), key.key, ctx.get());
  if (!point) return std::nullopt;
  return encode_point(group.get(), point.get(), ctx.get());
}

std::optional<EcdsaSignature> decode_der_ecdsa(std::span<const std::uint8_t> der) {
  // A P-256 signature's SEQUENCE is at most 70 bytes long, so only the short length form is
  // canonical.
  if (der.size() < 2 || der[0] != 0x30 || der[1] >= 0x80) return std::nullopt;
  // The declared length must match the input exactly, so nothing may follow the SEQUENCE.
  if (der.size() != std::size_t{der[1]} + 2) return std::nullopt;
  std::size_t pos = 2;
  auto r = read_der_integer(der, pos);
  if (!r) return std::nullopt;
  auto s = read_der_integer(der, pos);
  if (!s) return std::nullopt;
  // Nothing may follow s inside the SEQUENCE either.
  if (pos != der.size()) return std::nullopt;

  Group group = p256_group();
  if (!group) return std::nullopt;
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // Both numbers must lie between 1 and the group order minus 1; the DER reader alone would let
  // through zero and values up to 32 bytes of 0xFF.
  for (const auto* part : {&*r, &*s}) {
    Bn value = bn_from(*part);
    if (!value || BN_is_zero(value.get()) || BN_cmp(value.get(), order) >= 0) return std::nullopt;
  }
  return EcdsaSignature{*r, *s};
}

// If (r, s) is valid, so is (r, order - s); this picks the smaller s so that each signature has
// one form. It expects s below the group order, as decode_der_ecdsa ensures.
EcdsaSignature normalize_low_s(const EcdsaSignature& signature) {
  Group group = p256_group();
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  Bn half(BN_dup(order));
  // The order is odd, so the shift rounds down. With a toy order of 13 the half is 6: s = 6 stays,
  // and s = 9 becomes 4.
  BN_rshift1(half.get(), half.get());
  Bn s = bn_from(signature.s);
  if (BN_cmp(s.get(), half.get()) <= 0) return signature;
  Bn low(BN_new());
  BN_sub(low.get(), order, s.get());
  EcdsaSignature out = signature;
  bn_to_32(low.get(), out.s);
  return out;
}

// Takes a finished digest and does no hashing itself. False covers a wrong signature as well as
// any failure while building the key or the signature.
bool verify_p256_signature(std::span<const std::uint8_t, 65> point,
                           std::span<const std::uint8_t, 32> digest,
                           const EcdsaSignature& signature) {
  OpenSslPtr<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!builder) return false;
  if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return false;
  }
  OpenSslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  OpenSslPtr<EVP_PKEY_CTX> from_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !from_ctx || EVP_PKEY_fromdata_init(from_ctx.get()) != 1) return false;
  EVP_PKEY* raw_key = nullptr;
  // The import turns the raw point bytes into a key and fails if they are not a valid point.
  if (EVP_PKEY_fromdata(from_ctx.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  OpenSslPtr<EVP_PKEY> key(raw_key);

  OpenSslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  Bn r = bn_from(signature.r);
  Bn s = bn_from(signature.s);
  // If this fails, ownership has not moved, and r and s are still freed by their own pointers.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  // The signature owns both numbers now.
  (void)r.release();
  (void)s.release();
  unsigned char* der = nullptr;
  // Called with a null pointer, OpenSSL allocates the buffer itself. It has no owning pointer, so
  // there must be no return between here and the OPENSSL_free below.
  const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_length <= 0) return false;
  OpenSslPtr<EVP_PKEY_CTX> verify_ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for an error, hence
  // the comparison with 1 rather than a truth test.
  bool verified = verify_ctx && EVP_PKEY_verify_init(verify_ctx.get()) == 1 &&
                  EVP_PKEY_verify(verify_ctx.get(), der, static_cast<std::size_t>(der_length),
                                  digest.data(), digest.size()) == 1;
  OPENSSL_free(der);
  return verified;
}

// Finds the public key that made a signature. Bit 0 of v gives the parity of R's y coordinate, and
// bit 1 says that R's x was at or above the group order before being reduced to r.
std::optional<std::array<std::uint8_t, 65>> recover_p256_key(
    std::span<const std::uint8_t, 32> digest, const EcdsaSignature& signature, int v) {
  if (v < 0 || v > 3) return std::nullopt;
  Group group = p256_group();
  OpenSslPtr<BN_CTX> ctx(BN_CTX_new());
  if (!group || !ctx) return std::nullopt;
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  Bn field(BN_new()), a(BN_new()), b(BN_new());
  if (EC_GROUP_get_curve(group.get(), field.get(), a.get(), b.get(), ctx.get()) != 1) {
    return std::nullopt;
  }

  Bn r = bn_from(signature.r);
  Bn s = bn_from(signature.s);
  Bn x(BN_dup(r.get()));
  // r is x modulo the order, so the lost order is added back. The field prime is only slightly
  // larger than the order, which makes this case very rare.
  if (v & 2) {
    BN_add(x.get(), x.get(), order);
    if (BN_num_bits(x.get()) > 256) return std::nullopt;
  }
  // An x at or above the field prime is no coordinate: no point R has it.
  if (BN_cmp(x.get(), field.get()) >= 0) return std::nullopt;
  Point big_r(EC_POINT_new(group.get()));
  // Fails if no curve point has this x, which means that this v doesn't fit the signature.
  if (!big_r || EC_POINT_set_compressed_coordinates(group.get(), big_r.get(), x.get(), v & 1,
                                                    ctx.get()) != 1) {
    return std::nullopt;
  }

  // Q = r^-1 (s R - e G) = (-e r^-1) G + (s r^-1) R
  Bn e = bn_from(digest);
  // A digest is any 256-bit number and can exceed the order, so it is reduced first.
  BN_nnmod(e.get(), e.get(), order, ctx.get());
  Bn r_inv(BN_mod_inverse(nullptr, r.get(), order, ctx.get()));
  // There is no inverse when r is zero modulo the order.
  if (!r_inv) return std::nullopt;
  Bn u1(BN_new()), u2(BN_new());
  BN_mod_mul(u1.get(), e.get(), r_inv.get(), order, ctx.get());
  // Negates u1 modulo the order: with a toy order of 13, 5 becomes 8, and 0 stays 0 because the
  // result is reduced again.
  BN_mod_sub(u1.get(), order, u1.get(), order, ctx.get());
  BN_mod_mul(u2.get(), s.get(), r_inv.get(), order, ctx.get());
  Point q(EC_POINT_new(group.get()));
  // One call computes both products and their sum, u1 times the generator plus u2 times R.
  if (!q || EC_POINT_mul(group.get(), q.get(), u1.get(), big_r.get(), u2.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  if (EC_POINT_is_at_infinity(group.get(), q.get())) return std::nullopt;
  auto encoded = encode_point(group.get(), q.get(), ctx.get());
  if (!encoded || !is_valid_p256_point(*encoded)) return std::nullopt;
  // The recovered key is returned only if the signature verifies under it, so values that slipped
  // through the arithmetic end here.
  if (!verify_p256_signature(*encoded, digest, signature)) return std::nullopt;
  return encoded;
}

namespace {

using SecretBn = SecretOpenSslPtr<BIGNUM>;
using SecretPoint = SecretOpenSslPtr<EC_POINT>;

// The scalar in secure heap memory, or none when it is 0 or not below the group order.
SecretBn scalar_from(const EC_GROUP* group, std::span<const std::uint8_t, 32> bytes) {
  SecretBn scalar(BN_secure_new());
  if (!scalar || !BN_bin2bn(bytes.data(), 32, scalar.get())) return nullptr;
  // Asks OpenSSL for its constant-time code paths, so it must be set before the scalar is used in
  // calculations.
  BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group)) >= 0) {
    return nullptr;
  }
  return scalar;
}

}  // namespace

std::optional<std::array<std::uint8_t, 65>> p256_public_point(
    std::span<const std::uint8_t, 32> scalar) {
  const Group group = p256_group();
  if (!group) return std::nullopt;
  const SecretBn k = scalar_from(group.get(), scalar);
  OpenSslPtr<BN_CTX> ctx(BN_CTX_secure_new());
  Point product(EC_POINT_new(group.get()));
  if (!k || !ctx || !product) return std::nullopt;
  // Here the scalar goes in the generator's place and no second point is given, so the result is
  // the scalar's public key.
  if (EC_POINT_mul(group.get(), product.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) {
    return std::nullopt;
  }
  return encode_point(group.get(), product.get(), ctx.get());
}

std::optional<SecretBytes> p256_shared_x(std::span<const std::uint8_t, 32> scalar,
                                         std::span<const std::uint8_t, 65> point) {
  const Group group = p256_group();
  if (!group) return std::nullopt;
  OpenSslPtr<BN_CTX> ctx(BN_CTX_secure_new());
  const SecretBn k = scalar_from(group.get(), scalar);
  if (!ctx || !k) return std::nullopt;
  // The peer's point must pass the curve check before the secret scalar multiplies it, since a
  // point off the curve can make the result reveal parts of the scalar.
  const Point peer = decode_point(group.get(), point, ctx.get());
  SecretPoint product(EC_POINT_new(group.get()));
  SecretBn x(BN_secure_new());
  if (!peer || !product || !x) return std::nullopt;
  // This time the generator's factor is null and the scalar multiplies the peer's point. Reading
  // the coordinates fails for the point at infinity, so that yields none.
  if (EC_POINT_mul(group.get(), product.get(), nullptr, peer.get(), k.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), nullptr, ctx.get()) !=
          1) {
    return std::nullopt;
  }
  // The raw x coordinate is returned without any key derivation, padded with leading zeros to 32
  // bytes so that its length is fixed.
  SecretBytes out(32);
  if (BN_bn2binpad(x.get(), out.data(), 32) != 32) return std::nullopt;
  return out;
}

}  // namespace fv
