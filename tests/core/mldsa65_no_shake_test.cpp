// ML-DSA-65 when OpenSSL cannot provide SHAKE: every operation reports failure, nothing aborts and
// no half-made key is left behind.
//
// Runs as its own program: the core library fetches SHAKE once per process, so once a test here
// has hidden it, it stays hidden for the rest of the run.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/src/suite/mldsa65.h"
#include "core/src/suite/suite.h"
#include "tests/core/random_source_for_testing.h"

namespace {

namespace m = fv::mldsa65;

// A library context whose only provider is the null one, made this thread's default while it
// lives: every algorithm fetch through the default context then fails.
class NoAlgorithms {
 public:
  NoAlgorithms() : context_(OSSL_LIB_CTX_new()) {
    null_provider_ = OSSL_PROVIDER_load(context_, "null");
    previous_ = OSSL_LIB_CTX_set0_default(context_);
  }
  ~NoAlgorithms() {
    OSSL_LIB_CTX_set0_default(previous_);
    OSSL_PROVIDER_unload(null_provider_);
    OSSL_LIB_CTX_free(context_);
  }
  NoAlgorithms(const NoAlgorithms&) = delete;
  NoAlgorithms& operator=(const NoAlgorithms&) = delete;

  bool ready() const { return context_ != nullptr && null_provider_ != nullptr; }

 private:
  OSSL_LIB_CTX* context_;
  OSSL_PROVIDER* null_provider_ = nullptr;
  OSSL_LIB_CTX* previous_ = nullptr;
};

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

TEST(MlDsa65WithoutShake, EveryOperationFailsWithoutAborting) {
  NoAlgorithms no_algorithms;
  ASSERT_TRUE(no_algorithms.ready());

  std::array<std::uint8_t, m::kSeedBytes> seed;
  seed.fill(0x33);
  std::array<std::uint8_t, m::kPublicKeyBytes> pk;
  std::array<std::uint8_t, m::kSecretKeyBytes> sk;
  pk.fill(0xee);
  sk.fill(0xee);
  EXPECT_FALSE(m::keygen_internal(seed, pk, sk));
  EXPECT_TRUE(all_zero(sk));
  EXPECT_TRUE(all_zero(pk));

  const std::array<std::uint8_t, 3> message = {'a', 'b', 'c'};
  const std::array<std::uint8_t, m::kRndBytes> rnd{};
  std::array<std::uint8_t, m::kSignatureBytes> sig;
  sig.fill(0xee);
  sk.fill(0x01);
  EXPECT_FALSE(m::sign(sk, message, {}, rnd, sig));
  EXPECT_TRUE(all_zero(sig));
  sig.fill(0xee);
  EXPECT_FALSE(m::sign_internal(sk, message, rnd, sig));
  EXPECT_TRUE(all_zero(sig));
  EXPECT_FALSE(m::verify(pk, message, {}, sig));
}

// Hides every algorithm on the second draw, the ML-DSA seed: the Ed25519 half is already made,
// so the failure lands in ML-DSA key generation.
int g_draws = 0;
std::unique_ptr<NoAlgorithms> g_hidden;

bool hide_algorithms_at_seed_draw(std::span<std::uint8_t> out) {
  if (++g_draws == 2) g_hidden = std::make_unique<NoAlgorithms>();
  for (std::uint8_t& b : out) b = 0x42;
  return true;
}

TEST(MlDsa65WithoutShake, HybridKeyGenerationIsCrypto) {
  fv::core_random::replace_random_source_for_testing(&hide_algorithms_at_seed_draw);
  auto pair = fv::generate_hybrid_keypair();
  fv::core_random::replace_random_source_for_testing(nullptr);
  g_hidden.reset();
  EXPECT_EQ(g_draws, 2);
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error(), fv::CoreError::Crypto);
}

}  // namespace
