// SHAKE128 / SHAKE256 through OpenSSL's EVP interface, one digest context reused per operation.
//
// OpenSSL 3.0 can squeeze an XOF only once, so rejection samplers ask for a generous output
// length and ask again for a longer one in the rare case it runs out; an XOF's shorter output
// is a prefix of its longer one, so the result is the same as incremental squeezing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include <openssl/evp.h>

#include "core/src/openssl_ptr.h"

namespace fv::mldsa65::detail {

enum class Shake { k128, k256 };

class Xof {
 public:
  Xof();
  Xof(const Xof&) = delete;
  Xof& operator=(const Xof&) = delete;

  // False when OpenSSL could not provide the digest or failed while hashing.
  bool ok() const { return ctx_ != nullptr; }

  // out = SHAKE(concatenation of parts), out.size() bytes.
  [[nodiscard]] bool hash(Shake kind, std::initializer_list<std::span<const std::uint8_t>> parts,
                          std::span<std::uint8_t> out);

 private:
  OpenSslPtr<EVP_MD_CTX> ctx_;
};

}  // namespace fv::mldsa65::detail
