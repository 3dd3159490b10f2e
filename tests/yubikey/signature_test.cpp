/*
 * Checks the path from a DER ECDSA signature to the printed SIG_R1_ text: strict decoding, turning
 * s into its low form, finding the recovery id and formatting. Signatures come from software P-256
 * keys made afresh in each test that needs one, so no device is involved. Small helpers rebuild
 * DER and compute n - s through OpenSSL, which gives expected values that do not depend on the
 * code under test. Both s forms of a signature must end in the same result, and that result must
 * verify and recover the signing key.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "src/antelope/base58.h"
#include "src/yubikey/p256.h"
#include "src/yubikey/signing.h"
#include "tests/yubikey/error_printer.h"
#include "tests/yubikey/soft_p256.h"
#include "tests/yubikey/test_bytes.h"

namespace fv {
namespace {

using test::digest_of;
using test::hex;
using test::sign_der;
using test::SoftKey;
using Bytes = std::vector<std::uint8_t>;

// n, the order of P-256, and n/2 rounded down.
const Bytes kOrder = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");

struct TestKey : SoftKey {
  PublicKey key;
};

// Only the SoftKey part is assigned from the generated key. The compressed key must be filled in
// afterwards because it is computed from that part's point.
TestKey make_key() {
  TestKey k;
  static_cast<SoftKey&>(k) = SoftKey::generate();
  k.key = compress_p256_key(k.point);
  return k;
}

// Gives the one minimal DER form of a non-negative big-endian number. Leading zeros go unless the
// next byte has its top bit set, and a zero is added where the number would otherwise read as
// negative: 00 00 7F becomes 02 01 7F, and 80 becomes 02 02 00 80. The input must not be empty,
// and the length must fit in one short-form byte.
Bytes der_integer(Bytes magnitude) {
  while (magnitude.size() > 1 && magnitude[0] == 0 && !(magnitude[1] & 0x80)) {
    magnitude.erase(magnitude.begin());
  }
  if (magnitude[0] & 0x80) magnitude.insert(magnitude.begin(), 0);
  Bytes out = {0x02, static_cast<std::uint8_t>(magnitude.size())};
  out.insert(out.end(), magnitude.begin(), magnitude.end());
  return out;
}

// Takes two integers that are already encoded. Two P-256 values need at most 35 bytes each, so the
// body stays at 70 or less and the single length byte is enough.
Bytes der_sequence(const Bytes& r, const Bytes& s) {
  Bytes body = r;
  body.insert(body.end(), s.begin(), s.end());
  Bytes out = {0x30, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// If (r, s) is a valid signature, so is (r, n - s), which makes this the way to the other s form.
// The result is padded to 32 bytes so that it can be copied straight over an s field.
Bytes n_minus(const std::array<std::uint8_t, 32>& s) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(kOrder.data(), 32, nullptr), &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> v(BN_bin2bn(s.data(), 32, nullptr), &BN_free);
  BN_sub(v.get(), n.get(), v.get());
  Bytes out(32);
  BN_bn2binpad(v.get(), out.data(), 32);
  return out;
}

bool is_low_s(const std::array<std::uint8_t, 32>& s) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(kOrder.data(), 32, nullptr), &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> v(BN_bin2bn(s.data(), 32, nullptr), &BN_free);
  // n is odd, so the shift rounds down and exactly one of s and n - s is low. With n = 7 the limit
  // would be 3, which makes 3 low and its partner 4 high.
  BN_rshift1(n.get(), n.get());
  return BN_cmp(v.get(), n.get()) <= 0;
}

TEST(DecodeDerEcdsa, AcceptsCanonicalSignatures) {
  TestKey key = make_key();
  const auto digest = digest_of("decode");
  const Bytes der = sign_der(key.pkey.get(), digest);
  auto decoded = decode_der_ecdsa(der);
  ASSERT_TRUE(decoded);
  // Encoding the decoded values again must give the original bytes, which shows that nothing was
  // lost or shifted.
  EXPECT_EQ(der_sequence(der_integer({decoded->r.begin(), decoded->r.end()}),
                         der_integer({decoded->s.begin(), decoded->s.end()})),
            der);
  // Small values are fine when minimally encoded.
  auto small = decode_der_ecdsa(hex("30 06 02 01 01 02 01 7F"));
  ASSERT_TRUE(small);
  // Values are right-aligned in 32 bytes, so a one-byte integer lands at index 31.
  EXPECT_EQ(small->r[31], 1);
  EXPECT_EQ(small->s[31], 0x7F);
  // The zero before 80 is required here, since 80 alone would be a negative number.
  EXPECT_TRUE(decode_der_ecdsa(hex("30 07 02 01 01 02 02 00 80")));
}

TEST(DecodeDerEcdsa, RejectsEveryNonCanonicalForm) {
  // n starts with FF, so the leading zero is proper DER and this integer can be refused only for
  // its range: r must be below n.
  Bytes n_der = {0x02, 0x21, 0x00};
  n_der.insert(n_der.end(), kOrder.begin(), kOrder.end());
  // This starts with 01, so it has no zero to drop and really needs 33 bytes.
  Bytes big33 = {0x02, 0x21, 0x01};
  big33.insert(big33.end(), 32, 0x11);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"trailing byte", hex("30 06 02 01 01 02 01 01 00")},
      {"superfluous leading zero", hex("30 07 02 02 00 01 02 01 01")},
      {"s of zero", hex("30 06 02 01 01 02 01 00")},
      {"r of zero", hex("30 06 02 01 00 02 01 01")},
      {"negative s", hex("30 06 02 01 01 02 01 80")},
      {"empty integer", hex("30 05 02 01 01 02 00")},
      {"length too long", hex("30 07 02 01 01 02 01 01")},
      {"length too short", hex("30 05 02 01 01 02 01 01")},
      {"long-form length", hex("30 81 06 02 01 01 02 01 01")},
      {"not a sequence", hex("31 06 02 01 01 02 01 01")},
      {"not an integer", hex("30 06 03 01 01 02 01 01")},
      {"three integers", hex("30 09 02 01 01 02 01 01 02 01 01")},
      {"one integer", hex("30 03 02 01 01")},
      {"r equal to n", der_sequence(n_der, hex("02 01 01"))},
      {"33-byte magnitude", der_sequence(hex("02 01 01"), big33)},
  };
  for (const auto& [name, der] : cases) EXPECT_FALSE(decode_der_ecdsa(der)) << name;
}

TEST(NormalizeLowS, FlipsOnlyHighS) {
  TestKey key = make_key();
  const auto digest = digest_of("low-s");
  auto decoded = decode_der_ecdsa(sign_der(key.pkey.get(), digest));
  ASSERT_TRUE(decoded);
  EcdsaSignature low = *decoded;
  // The random signature may have either s form, so it is first brought to the low one. n_minus
  // returns a separate buffer, so writing over low.s while copying is fine.
  if (!is_low_s(low.s)) std::copy_n(n_minus(low.s).begin(), 32, low.s.begin());
  EcdsaSignature high = low;
  std::copy_n(n_minus(low.s).begin(), 32, high.s.begin());
  ASSERT_FALSE(is_low_s(high.s));
  // Whole signatures are compared, so r must stay unchanged too.
  EXPECT_EQ(normalize_low_s(low), low);
  EXPECT_EQ(normalize_low_s(high), low);
}

TEST(SignatureForSlotKey, FindsRecoveryIdForBothSForms) {
  TestKey key = make_key();
  for (int round = 0; round < 8; ++round) {
    const auto digest = digest_of(("round " + std::to_string(round)).c_str());
    const Bytes der = sign_der(key.pkey.get(), digest);
    auto decoded = decode_der_ecdsa(der);
    ASSERT_TRUE(decoded);
    // Same r with the other s: whichever form the signer produced, der and flipped cover both.
    const Bytes flipped = der_sequence(der_integer({decoded->r.begin(), decoded->r.end()}),
                                       der_integer(n_minus(decoded->s)));
    auto a = signature_for_slot_key(der, digest, key.key);
    auto b = signature_for_slot_key(flipped, digest, key.key);
    ASSERT_TRUE(a.ok()) << yubikey_error_text(a.error());
    ASSERT_TRUE(b.ok()) << yubikey_error_text(b.error());
    // Switching s to n - s also switches which recovery id is right. The ids can agree only if
    // each one belongs to the low-s signature that is returned.
    EXPECT_EQ(a->first, b->first);
    EXPECT_EQ(a->second, b->second);
    EXPECT_TRUE(is_low_s(a->second.s));
    EXPECT_TRUE(verify_p256_signature(key.point, digest, a->second));
    // Recovery from the digest, signature and id must lead back to the full point, which a wrong
    // id would not do.
    auto recovered = recover_p256_key(digest, a->second, a->first);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered, key.point);
  }
}

TEST(SignatureForSlotKey, RejectsOtherDigestOtherKeyAndBadDer) {
  TestKey key = make_key();
  TestKey other = make_key();
  const auto digest = digest_of("signed");
  const Bytes der = sign_der(key.pkey.get(), digest);
  // A wrong digest and a wrong key give the same message, because in both cases the signature just
  // fails to verify.
  const std::string does_not_verify =
      yubikey_error_text(YubiKeyError::signature_rejected(format_chain_error(
          ChainError{ChainErrorKind::InvalidSignature, "signature does not verify for this key"})));
  auto wrong_digest = signature_for_slot_key(der, digest_of("other"), key.key);
  ASSERT_FALSE(wrong_digest.ok());
  EXPECT_EQ(yubikey_error_text(wrong_digest.error()), does_not_verify);
  auto wrong_key = signature_for_slot_key(der, digest, other.key);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(yubikey_error_text(wrong_key.error()), does_not_verify);

  // One extra byte after a valid signature must fail at decoding, with a different message from a
  // failed verification.
  Bytes trailing = der;
  trailing.push_back(0);
  auto bad = signature_for_slot_key(trailing, digest, key.key);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), YubiKeyError::signature_rejected(format_chain_error(
                             ChainError{ChainErrorKind::InvalidSignature, "not DER ECDSA"})));
}

TEST(FormatSignatureText, ShapeAndChecksum) {
  TestKey key = make_key();
  const auto digest = digest_of("text");
  auto result = signature_for_slot_key(sign_der(key.pkey.get(), digest), digest, key.key);
  ASSERT_TRUE(result.ok());
  // The same signature is formatted with all four ids. The formatter only writes the id down and
  // does not check that it fits.
  for (int v = 0; v < 4; ++v) {
    const std::string text = format_signature_text(v, result->second);
    EXPECT_EQ(text.size(), 101u);
    ASSERT_EQ(text.rfind("SIG_R1_", 0), 0u);
    // The seven prefix characters are skipped. The other 94 decode to 69 bytes: a header of 31 +
    // v, 32 for r, 32 for s and 4 for the checksum.
    auto bytes = base58_decode(std::string_view(text).substr(7));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 69u);
    EXPECT_EQ((*bytes)[0], 31 + v);
    EXPECT_TRUE(std::equal(result->second.r.begin(), result->second.r.end(), bytes->begin() + 1));
    EXPECT_TRUE(std::equal(result->second.s.begin(), result->second.s.end(), bytes->begin() + 33));
    // The checksum covers the header, r and s, with the curve name R1 as a further input.
    const auto checksum = compute_key_checksum(std::span(bytes->data(), 65), "R1");
    EXPECT_TRUE(std::equal(checksum.begin(), checksum.end(), bytes->begin() + 65));
  }
}

}  // namespace
}  // namespace fv
