#include "core/src/suite/ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace fv::ed25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// OpenSSL wants a readable pointer even for an empty message.
const unsigned char* message_data(std::span<const std::uint8_t> message) {
  static const unsigned char kEmpty = 0;
  return message.empty() ? &kEmpty : message.data();
}

Pkey load_secret_key(std::span<const std::uint8_t, kSecretKeyBytes> secret_key) {
  // OpenSSL keeps its copy in secure-cleared memory and wipes it on free.
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_key.data(),
                                           secret_key.size()));
}

}  // namespace

bool derive_public_key(std::span<const std::uint8_t, kSecretKeyBytes> secret_key,
                       std::span<std::uint8_t, kPublicKeyBytes> public_key) {
  Pkey key = load_secret_key(secret_key);
  if (!key) return false;
  std::size_t len = public_key.size();
  return EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len) == 1 &&
         len == public_key.size();
}

bool sign(std::span<const std::uint8_t, kSecretKeyBytes> secret_key,
          std::span<const std::uint8_t> message,
          std::span<std::uint8_t, kSignatureBytes> signature) {
  Pkey key = load_secret_key(secret_key);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  std::size_t len = signature.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message_data(message), message.size()) !=
          1 ||
      len != signature.size()) {
    return false;
  }
  return true;
}

bool public_key_decodes(std::span<const std::uint8_t, kPublicKeyBytes> public_key) {
  // Encoding: y little-endian in bits 0..254, the sign of x in bit 255.
  std::array<std::uint8_t, kPublicKeyBytes> y_bytes{};
  for (std::size_t i = 0; i < y_bytes.size(); ++i) y_bytes[i] = public_key[i];
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  BnCtx ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* x2 = BN_CTX_get(ctx.get());
  BIGNUM* exponent = BN_CTX_get(ctx.get());
  BIGNUM* euler = BN_CTX_get(ctx.get());
  BIGNUM* tmp = BN_CTX_get(ctx.get());

  bool decodes = false;
  bool ok = euler != nullptr && tmp != nullptr;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  ok = ok && BN_set_bit(p, 255) && BN_sub_word(p, 19);
  ok = ok && BN_set_word(tmp, 121666) && BN_mod_inverse(d, tmp, p, ctx.get()) != nullptr &&
       BN_set_word(tmp, 121665) && BN_mod_mul(d, d, tmp, p, ctx.get()) && BN_sub(d, p, d);
  ok = ok && BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr;
  if (ok && BN_cmp(y, p) < 0) {
    // x^2 = (y^2 - 1) / (d y^2 + 1); v is never zero because d is not a square.
    ok = BN_mod_sqr(y2, y, p, ctx.get()) && BN_copy(u, y2) != nullptr && BN_sub_word(u, 1) &&
         BN_mod_mul(v, d, y2, p, ctx.get()) && BN_add_word(v, 1) && BN_nnmod(v, v, p, ctx.get()) &&
         BN_nnmod(u, u, p, ctx.get()) && BN_mod_inverse(tmp, v, p, ctx.get()) != nullptr &&
         BN_mod_mul(x2, u, tmp, p, ctx.get());
    if (ok) {
      if (BN_is_zero(x2)) {
        // x = 0 has no negative form.
        decodes = !x_negative;
      } else {
        // Euler's criterion: x^2 has a root exactly when x2^((p-1)/2) is 1.
        ok = BN_copy(exponent, p) != nullptr && BN_sub_word(exponent, 1) &&
             BN_rshift1(exponent, exponent) && BN_mod_exp(euler, x2, exponent, p, ctx.get());
        decodes = ok && BN_is_one(euler);
      }
    }
  }
  BN_CTX_end(ctx.get());
  return ok && decodes;
}

bool verify(std::span<const std::uint8_t, kPublicKeyBytes> public_key,
            std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, kSignatureBytes> signature) {
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // 1 is a valid signature; 0 a wrong one; below 0 a malformed input. Only 1 passes.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message_data(message),
                          message.size()) == 1;
}

}  // namespace fv::ed25519
