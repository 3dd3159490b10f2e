#include "core/src/suite/ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "core/src/openssl_ptr.h"

namespace fv::ed25519 {
namespace {

using Pkey = OpenSslPtr<EVP_PKEY>;
using MdCtx = OpenSslPtr<EVP_MD_CTX>;
using BnCtx = OpenSslPtr<BN_CTX>;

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

  bool decodes = false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  bool ok = v != nullptr && BN_set_bit(p, 255) && BN_sub_word(p, 19) &&
            BN_hex2bn(&d, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3") &&
            BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr;
  if (ok && BN_cmp(y, p) < 0) {
    // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1 (never zero: d is not a square).
    ok = BN_mod_sqr(y2, y, p, ctx.get()) && BN_copy(u, y2) != nullptr && BN_sub_word(u, 1) &&
         BN_nnmod(u, u, p, ctx.get()) && BN_mod_mul(v, d, y2, p, ctx.get()) && BN_add_word(v, 1) &&
         BN_nnmod(v, v, p, ctx.get());
    if (ok) {
      if (BN_is_zero(u)) {
        // x = 0 has no negative form.
        decodes = !x_negative;
      } else {
        // u / v is a square exactly when u v = (u / v) v^2 is one.
        ok = BN_mod_mul(u, u, v, p, ctx.get());
        const int symbol = ok ? BN_kronecker(u, p, ctx.get()) : -2;
        decodes = symbol == 1;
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
