// Signing and key agreement through pcscd and the virtual YubiKey, checked with OpenSSL alone.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include "src/yubikey/signing.h"
#include "src/yubikey/slot.h"
#include "tests/yubikey/error_printer.h"
#include "tests/yubikey/pcsc_support.h"

namespace fv {
namespace {

using namespace test;
using OneYubiKeySigning = OneYubiKeyTest;
using OneYubiKeyAgreement = OneYubiKeyTest;
using Bytes = std::vector<std::uint8_t>;

// Base58 (Bitcoin alphabet) decoded here, apart from the program's own decoder.
Bytes base58_to_bytes(const std::string& text) {
  static const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::unique_ptr<BIGNUM, decltype(&BN_free)> value(BN_new(), &BN_free);
  BN_zero(value.get());
  // Each step multiplies by 58 and adds the digit: in "21" the 2 is digit 1 and the 1 is digit 0,
  // so the value is 1 × 58 + 0 = 58.
  for (char c : text) {
    const auto digit = alphabet.find(c);
    // An empty result makes the caller's length assertion fail, so a stray character cannot pass
    // unnoticed.
    if (digit == std::string::npos) return {};
    BN_mul_word(value.get(), 58);
    BN_add_word(value.get(), static_cast<BN_ULONG>(digit));
  }
  Bytes out(static_cast<std::size_t>(BN_num_bytes(value.get())));
  BN_bn2bin(value.get(), out.data());
  // A number has no leading zeros, so each leading '1' is restored as one zero byte: "112" gives
  // 00 00 01.
  for (char c : text) {
    if (c != '1') break;
    out.insert(out.begin(), 0);
  }
  return out;
}

// Checks a SIG_R1_ text independently: checksum, then ECDSA verification of (r, s) under the
// slot's public key with OpenSSL's EVP interface, and that s is in low form.
void expect_signature_verifies(const std::string& text, const std::array<std::uint8_t, 32>& digest,
                               const Bytes& slot_point) {
  ASSERT_EQ(text.size(), 101u);
  ASSERT_EQ(text.substr(0, 7), "SIG_R1_");
  const Bytes bytes = base58_to_bytes(text.substr(7));
  // One header byte, 32 bytes each of r and s, and a 4-byte checksum.
  ASSERT_EQ(bytes.size(), 69u);
  // The header is 31 plus a recovery id from 0 to 3.
  EXPECT_GE(bytes[0], 31);
  EXPECT_LE(bytes[0], 34);

  // The checksum covers the 65 signature bytes followed by the letters "R1", and only the first
  // four bytes of the RIPEMD-160 result are kept. The suffix ties the checksum to the key type.
  Bytes checked(bytes.begin(), bytes.begin() + 65);
  checked.push_back('R');
  checked.push_back('1');
  unsigned char ripemd[EVP_MAX_MD_SIZE];
  unsigned int ripemd_length = 0;
  ASSERT_EQ(
      EVP_Digest(checked.data(), checked.size(), ripemd, &ripemd_length, EVP_ripemd160(), nullptr),
      1);
  EXPECT_TRUE(std::equal(bytes.begin() + 65, bytes.end(), ripemd));

  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(bytes.data() + 1, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes.data() + 33, 32, nullptr);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> half(nullptr, &BN_free);
  // BN_hex2bn allocates the number itself when handed a null pointer, so it needs a raw pointer
  // first; ownership passes to the smart pointer afterwards.
  BIGNUM* half_raw = nullptr;
  BN_hex2bn(&half_raw, "7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A8");
  half.reset(half_raw);
  // The constant is half the order of P-256. For any valid (r, s) the pair (r, order − s) also
  // verifies, so the format admits only the lower of the two.
  EXPECT_LE(BN_cmp(s, half.get()), 0) << "s is not in low form";
  // From here on sig owns r and s and frees them, so they must not be freed separately.
  ECDSA_SIG_set0(sig.get(), r, s);
  unsigned char* der = nullptr;
  // With a null target OpenSSL allocates the DER buffer, which is why OPENSSL_free is called at
  // the end.
  const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
  auto key = public_pkey(slot_point);
  ASSERT_TRUE(key);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  // EVP_PKEY_verify takes the digest as it is and does no hashing of its own.
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_length), digest.data(),
                            digest.size()),
            1);
  OPENSSL_free(der);
}

TEST_F(OneYubiKeySigning, SignatureVerifiesUnderTheSlotKeyForEverySForm) {
  put_key("82", {{"pinPolicy", "once"}, {"touchPolicy", "never"}});
  const Bytes point = slot_point("82");
  // The card is told which half s should fall in. The "high" mode forces the host to flip s, while
  // "random" mixes both cases over the rounds.
  for (const char* mode : {"high", "low", "random"}) {
    card(0).signature_s(mode);
    for (int round = 0; round < 3; ++round) {
      const auto digest = digest_of(std::string(mode) + std::to_string(round));
      auto signed_digest = in_connection([&](const YubiKeyConnection& c) {
        return sign_digest(c, 0x82, digest, std::string_view("123456"));
      });
      ASSERT_TRUE(signed_digest.ok()) << yubikey_error_text(signed_digest.error());
      EXPECT_EQ(signed_digest->key,
                compress_p256_key(std::span<const std::uint8_t, 65>(point.data(), 65)));
      expect_signature_verifies(signed_digest->signature_text, digest, point);
    }
  }
}

TEST_F(OneYubiKeySigning, PinPolicyDecidesWhetherThePinIsSent) {
  put_key("82", {{"pinPolicy", "never"}, {"touchPolicy", "never"}});
  const auto digest = digest_of("never");
  auto never = in_connection([&](const YubiKeyConnection& c) {
    return sign_digest(c, 0x82, digest, std::string_view("123456"));
  });
  ASSERT_TRUE(never.ok()) << yubikey_error_text(never.error());
  // The caller offered a PIN, yet no VERIFY (instruction 20) may be sent when the slot's policy
  // does not need one.
  EXPECT_TRUE(commands_with(0x20).empty());
  expect_signature_verifies(never->signature_text, digest, slot_point("82"));

  // "default" must be treated like the two policies that ask for a PIN. The missing PIN is noticed
  // before anything is signed, so neither VERIFY nor the signing command appears in the log.
  for (const char* policy : {"always", "once", "default"}) {
    put_key("83", {{"pinPolicy", policy}, {"touchPolicy", "never"}});
    auto missing = in_connection(
        [&](const YubiKeyConnection& c) { return sign_digest(c, 0x83, digest, std::nullopt); });
    ASSERT_FALSE(missing.ok()) << policy;
    EXPECT_EQ(missing.error(), YubiKeyError::pin_required()) << policy;
    EXPECT_TRUE(commands_with(0x87).empty()) << policy;
    EXPECT_TRUE(commands_with(0x20).empty()) << policy;
  }

  put_key("84", {{"pinPolicy", "always"}, {"touchPolicy", "never"}});
  auto wrong = in_connection([&](const YubiKeyConnection& c) {
    return sign_digest(c, 0x84, digest, std::string_view("000000"));
  });
  ASSERT_FALSE(wrong.ok());
  // The payload is the number of attempts left, as told by the card after one wrong PIN. Signing
  // is then not attempted.
  EXPECT_EQ(wrong.error(), YubiKeyError::wrong_pin(2));
  EXPECT_TRUE(commands_with(0x87).empty());
}

TEST_F(OneYubiKeySigning, TouchGivenOrTimedOut) {
  put_key("82", {{"pinPolicy", "never"}, {"touchPolicy", "always"}});
  const auto digest = digest_of("touch");
  auto touched = in_connection(
      [&](const YubiKeyConnection& c) { return sign_digest(c, 0x82, digest, std::nullopt); });
  ASSERT_TRUE(touched.ok()) << yubikey_error_text(touched.error());
  // Without a PIN, 6982 is ambiguous and is reported as a missing PIN, whereas 6985 and 6600 count
  // as a missed touch.
  const std::vector<std::pair<const char*, YubiKeyError>> cases = {
      {"6985", YubiKeyError::touch_timeout()},
      {"6982", YubiKeyError::pin_required()},
      {"6600", YubiKeyError::touch_timeout()},
  };
  for (const auto& [sw, error] : cases) {
    card(0).touch("timeout", sw);
    auto result = in_connection(
        [&](const YubiKeyConnection& c) { return sign_digest(c, 0x82, digest, std::nullopt); });
    ASSERT_FALSE(result.ok()) << sw;
    EXPECT_EQ(result.error(), error) << sw;
  }

  // With the PIN accepted in the same transaction, 6982 can only be the missed touch.
  put_key("83", {{"pinPolicy", "always"}, {"touchPolicy", "always"}});
  card(0).touch("timeout", "6982");
  auto after_pin = in_connection([&](const YubiKeyConnection& c) {
    return sign_digest(c, 0x83, digest, std::string_view("123456"));
  });
  ASSERT_FALSE(after_pin.ok());
  EXPECT_EQ(after_pin.error(), YubiKeyError::touch_timeout());
}

TEST_F(OneYubiKeySigning, StatusWordsAndMalformedReplies) {
  put_key("82", {{"pinPolicy", "never"}, {"touchPolicy", "never"}});
  const auto digest = digest_of("faults");
  const std::string not_der =
      format_chain_error({ChainErrorKind::InvalidSignature, "not DER ECDSA"});
  // A status from the 66xx family reads as a missed touch, whatever its last byte: 6661 here, 6600
  // in the touch test. The malformed signatures are, in order, one with s = 0, one with a spare
  // byte after the sequence, and one with r = 1 padded to 00 01.
  const std::vector<std::pair<Json, YubiKeyError>> cases = {
      {{{"sw", "6a80"}}, YubiKeyError::slot_empty()},
      {{{"sw", "6a88"}}, YubiKeyError::slot_empty()},
      {{{"sw", "6a82"}}, YubiKeyError::unexpected("SIGN SW 6A82")},
      {{{"sw", "6983"}}, YubiKeyError::unexpected("SIGN SW 6983")},
      {{{"sw", "6661"}}, YubiKeyError::touch_timeout()},
      {{{"reply", "9000"}}, YubiKeyError::unexpected("no signature in response")},
      {{{"reply",
         "7c028100"
         "7c0482020101"
         "9000"}},
       YubiKeyError::unexpected("no signature in response")},
      {{{"reply",
         "7c0a"
         "8208"
         "3006020101020100"
         "9000"}},
       YubiKeyError::signature_rejected(not_der)},
      {{{"reply",
         "7c0b"
         "8209"
         "300602010102010100"
         "9000"}},
       YubiKeyError::signature_rejected(not_der)},
      {{{"reply",
         "7c0b"
         "8209"
         "30070202000102010100"
         "9000"}},
       YubiKeyError::signature_rejected(not_der)},
  };
  for (const auto& [fault, error] : cases) {
    Json f = fault;
    // Rows leave out the instruction because they all aim at the signing command; it is added
    // here.
    f["ins"] = "87";
    card(0).fault(f);
    auto result = in_connection(
        [&](const YubiKeyConnection& c) { return sign_digest(c, 0x82, digest, std::nullopt); });
    ASSERT_FALSE(result.ok()) << fault.dump();
    EXPECT_EQ(result.error(), error) << fault.dump();
    card(0).request("POST", "/faults/clear");
  }
}

// Wraps a signature the way the card does: a 70-byte DER value becomes 7C 48 82 46, the value,
// then status 9000. One-byte lengths suffice because a P-256 signature in DER is at most 72 bytes,
// well below the 128 where the longer form starts.
std::string authenticate_reply(const Bytes& der) {
  Bytes reply = {0x7C, static_cast<std::uint8_t>(der.size() + 2), 0x82,
                 static_cast<std::uint8_t>(der.size())};
  reply.insert(reply.end(), der.begin(), der.end());
  return to_hex(reply) + "9000";
}

TEST_F(OneYubiKeySigning, SignatureOfAnotherKeyOrDigestIsRejected) {
  // A known slot key lets the test forge "device" answers that are genuine signatures.
  SoftKey slot_key = SoftKey::generate();
  // Left null so that OpenSSL allocates the number; the test owns it and wipes it on release.
  BIGNUM* private_raw = nullptr;
  EVP_PKEY_get_bn_param(slot_key.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &private_raw);
  Bytes private_bytes(32);
  // The padded form keeps leading zero bytes, so the private key always fills 32 bytes.
  BN_bn2binpad(private_raw, private_bytes.data(), 32);
  BN_clear_free(private_raw);
  put_key(
      "82",
      {{"pinPolicy", "never"}, {"touchPolicy", "never"}, {"privateKey", to_hex(private_bytes)}});
  // Makes sure the card derived the same public key from the imported private key; without that
  // the rejections below would prove nothing.
  ASSERT_EQ(slot_point("82"), Bytes(slot_key.point.begin(), slot_key.point.end()));

  const auto digest = digest_of("the digest");
  const std::string does_not_verify = format_chain_error(
      {ChainErrorKind::InvalidSignature, "signature does not verify for this key"});
  SoftKey other = SoftKey::generate();
  // The first signature has the right digest under another key, the second the right key over
  // another digest. Both are well formed, so only verifying against the slot's key and the
  // requested digest can refuse them.
  for (const Bytes& der : {sign_der(other.pkey.get(), digest),
                           sign_der(slot_key.pkey.get(), digest_of("another digest"))}) {
    card(0).fault({{"ins", "87"}, {"reply", authenticate_reply(der)}});
    auto result = in_connection(
        [&](const YubiKeyConnection& c) { return sign_digest(c, 0x82, digest, std::nullopt); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), YubiKeyError::signature_rejected(does_not_verify));
  }
  // The same forged path with a genuine signature is accepted.
  card(0).fault(
      {{"ins", "87"}, {"reply", authenticate_reply(sign_der(slot_key.pkey.get(), digest))}});
  auto genuine = in_connection(
      [&](const YubiKeyConnection& c) { return sign_digest(c, 0x82, digest, std::nullopt); });
  // Serves as the control: the replaced reply itself does not cause a rejection, so the two
  // failures above come from the signature's content.
  ASSERT_TRUE(genuine.ok()) << yubikey_error_text(genuine.error());
}

// Computes the secret from the other side, with the peer's private key and the slot's public
// point, which in Diffie-Hellman gives the same value as the card's private key with the peer's
// public point.
Bytes software_ecdh(EVP_PKEY* own, const Bytes& peer_point) {
  auto peer = public_pkey(peer_point);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY_derive_init(ctx.get());
  EVP_PKEY_derive_set_peer(ctx.get(), peer.get());
  std::size_t length = 0;
  // Called with no buffer, this only reports the space needed; the second call writes the secret
  // and the true length.
  EVP_PKEY_derive(ctx.get(), nullptr, &length);
  Bytes secret(length);
  EVP_PKEY_derive(ctx.get(), secret.data(), &length);
  secret.resize(length);
  return secret;
}

TEST_F(OneYubiKeyAgreement, EqualsSoftwareEcdh) {
  put_key("82", {{"pinPolicy", "never"}, {"touchPolicy", "never"}});
  SoftKey peer = SoftKey::generate();
  auto secret = slot_key_agreement(std::nullopt, 0x82, peer.point);
  ASSERT_TRUE(secret.ok()) << secret.error();
  EXPECT_EQ(Bytes(secret->begin(), secret->end()),
            software_ecdh(peer.pkey.get(), slot_point("82")));

  put_key("83", {{"pinPolicy", "always"}, {"touchPolicy", "cached"}});
  EXPECT_EQ(slot_key_agreement(std::nullopt, 0x83, peer.point).error(),
            "this slot needs the PIV PIN");
  // The agreement above already sent instruction 87, so this check relies on put_key leaving an
  // empty command log.
  EXPECT_TRUE(commands_with(0x87).empty());
  auto with_pin = slot_key_agreement(std::string_view("123456"), 0x83, peer.point);
  ASSERT_TRUE(with_pin.ok()) << with_pin.error();
  EXPECT_EQ(Bytes(with_pin->begin(), with_pin->end()),
            software_ecdh(peer.pkey.get(), slot_point("83")));
}

TEST_F(OneYubiKeyAgreement, StatusWordsAndMalformedReplies) {
  put_key("82", {{"pinPolicy", "never"}, {"touchPolicy", "never"}});
  SoftKey peer = SoftKey::generate();
  // Key agreement words 6982 differently from signing: even with no PIN given it points to the
  // touch, since a needed PIN is asked for before the key step.
  const std::string touch_text =
      "unexpected YubiKey response: PIN accepted, but the YubiKey refused the key step (SW "
      "6982) — usually the touch wasn't received in time";
  // The last two replies are well formed but one byte off, 0x1f = 31 and 0x21 = 33, so the length
  // of the secret is checked on both sides of 32.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"sw", "6982"}}, touch_text},
      {{{"sw", "6985"}}, "the YubiKey was not touched in time"},
      {{{"sw", "6601"}}, "the YubiKey was not touched in time"},
      {{{"sw", "6a80"}}, "this YubiKey isn't set up for Ferrovantis yet (its slot is empty)"},
      {{{"sw", "6a88"}}, "this YubiKey isn't set up for Ferrovantis yet (its slot is empty)"},
      {{{"sw", "6a82"}}, "unexpected YubiKey response: key agreement refused (SW 6A82)"},
      {{{"reply", "9000"}}, "unexpected YubiKey response: no shared secret in response"},
      {{{"reply",
         "7c2182"
         "1f" +
             std::string(62, 'a') + "9000"}},
       "unexpected YubiKey response: shared secret is not 32 bytes"},
      {{{"reply",
         "7c2382"
         "21" +
             std::string(66, 'a') + "9000"}},
       "unexpected YubiKey response: shared secret is not 32 bytes"},
  };
  for (const auto& [fault, text] : cases) {
    Json f = fault;
    f["ins"] = "87";
    card(0).fault(f);
    auto result = slot_key_agreement(std::nullopt, 0x82, peer.point);
    ASSERT_FALSE(result.ok()) << fault.dump();
    EXPECT_EQ(result.error(), text) << fault.dump();
    card(0).request("POST", "/faults/clear");
  }
  // Here the card itself misses the touch instead of answering from an injected fault, and the
  // same text has to come out.
  card(0).touch("timeout", "6982");
  put_key("83", {{"pinPolicy", "never"}, {"touchPolicy", "always"}});
  EXPECT_EQ(slot_key_agreement(std::nullopt, 0x83, peer.point).error(), touch_text);
}

}  // namespace
}  // namespace fv
