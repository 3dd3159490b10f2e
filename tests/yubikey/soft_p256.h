// Software P-256 keys and signatures (OpenSSL), to check the device's answers independently.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fv::test {

struct SoftKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
  std::array<std::uint8_t, 65> point{};  // 04 || X || Y

  static SoftKey generate() {
    SoftKey k;
    k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, k.point.data(),
                                    k.point.size(), &length);
    return k;
  }
};

// A DER ECDSA signature over a ready digest, as a device would return it.
inline std::vector<std::uint8_t> sign_der(EVP_PKEY* key,
                                          const std::array<std::uint8_t, 32>& digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY_sign_init(ctx.get());
  std::size_t length = 80;
  std::vector<std::uint8_t> der(length);
  EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size());
  der.resize(length);
  return der;
}

inline std::array<std::uint8_t, 32> digest_of(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace fv::test
