/*
 * Wipes and compares secret bytes through OpenSSL.
 */
#include "core/src/secret.h"

#include <openssl/crypto.h>

namespace fv {

void wipe_memory(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool equal_constant_time(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
  if (a_size != b_size) return false;
  // Empty ranges match without their pointers being read, so null is fine here.
  if (a_size == 0) return true;
  return CRYPTO_memcmp(a, b, a_size) == 0;
}

}  // namespace fv
