#include "core/src/suite/mldsa/xof.h"

namespace fv::mldsa65::detail {
namespace {

// Fetched once per process; the provider keeps them alive for the program's lifetime.
const EVP_MD* shake_md(Shake kind) {
  static const EVP_MD* const shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  static const EVP_MD* const shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
  return kind == Shake::k128 ? shake128 : shake256;
}

}  // namespace

// Freeing the context (when the Xof ends) clears the sponge state, which may hold secret input.
Xof::Xof() : ctx_(EVP_MD_CTX_new()) {}

bool Xof::hash(Shake kind, std::initializer_list<std::span<const std::uint8_t>> parts,
               std::span<std::uint8_t> out) {
  const EVP_MD* md = shake_md(kind);
  if (ctx_ == nullptr || md == nullptr) return false;
  if (EVP_DigestInit_ex2(ctx_.get(), md, nullptr) != 1) return false;
  for (const auto& part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx_.get(), part.data(), part.size()) != 1) return false;
  }
  return EVP_DigestFinalXOF(ctx_.get(), out.data(), out.size()) == 1;
}

}  // namespace fv::mldsa65::detail
