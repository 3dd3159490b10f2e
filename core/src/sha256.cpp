/*
 * Hashes a whole buffer in one call and aborts on failure or a digest length other than 32.
 */
#include "core/src/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace fv {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

}  // namespace fv
