/*
 * Checks the parts of PIV management-key handling that need no card: the single-block cipher, the
 * choice of algorithm from a reported id, and the parsing of a key typed as hex. Published vectors
 * are run through the cipher in both directions, so an error shared by encryption and decryption
 * cannot cancel itself out. Inputs of the wrong size must come back as an error value, and
 * unparsable text as an empty optional.
 */
#include <gtest/gtest.h>

#include "src/yubikey/key_setup.h"
#include "tests/yubikey/error_printer.h"
#include "tests/yubikey/test_bytes.h"

namespace fv {
namespace {

using test::hex;
using test::to_hex;

TEST(ManagementKeyCipher, KnownBlockVectors) {
  struct Case {
    const char* name;
    ManagementKeyAlgorithm algorithm;
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // The equal-keys row works because TDEA encrypts, decrypts and encrypts again, so the first two
  // steps undo each other. The parity row changes only the lowest bit of some key bytes (13 to 12,
  // F1 to F0) and must give the same ciphertext.
  const std::vector<Case> cases = {
      // FIPS 197 appendix C.1 to C.3.
      {"AES-128", ManagementKeyAlgorithm::Aes128, "000102030405060708090a0b0c0d0e0f",
       "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-192", ManagementKeyAlgorithm::Aes192,
       "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"AES-256", ManagementKeyAlgorithm::Aes256,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      // NIST SP 800-67 example, first block ("The qufc").
      {"TDEA three keys", ManagementKeyAlgorithm::TripleDes,
       "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "5468652071756663", "a826fd8ce53b855f"},
      // Three equal keys reduce to single DES (the classic DES example vector).
      {"TDEA equal keys", ManagementKeyAlgorithm::TripleDes,
       "133457799BBCDFF1133457799BBCDFF1133457799BBCDFF1", "0123456789ABCDEF", "85e813540f0ab405"},
      // Parity bits are ignored.
      {"TDEA parity ignored", ManagementKeyAlgorithm::TripleDes,
       "123457799BBCDFF0133457799BBCDFF1123457799BBCDFF0", "0123456789ABCDEF", "85e813540f0ab405"},
  };
  for (const auto& c : cases) {
    // The last argument selects the direction: true encrypts, false decrypts.
    auto encrypted = management_key_cipher(c.algorithm, hex(c.key), hex(c.plain), true);
    ASSERT_TRUE(encrypted.ok()) << c.name;
    EXPECT_EQ(to_hex(*encrypted), c.cipher) << c.name;
    auto decrypted = management_key_cipher(c.algorithm, hex(c.key), hex(c.cipher), false);
    ASSERT_TRUE(decrypted.ok()) << c.name;
    // Compared as bytes, not as text, because some plaintexts in the table are in upper-case hex
    // while to_hex writes lower case.
    EXPECT_EQ(std::vector<std::uint8_t>(decrypted->begin(), decrypted->end()), hex(c.plain))
        << c.name;
  }
}

TEST(ManagementKeyCipher, WrongSizesAreRejected) {
  const auto rejected = YubiKeyError::management_key_rejected();
  // The key fits and the block is one byte short, so this covers the data check alone.
  EXPECT_EQ(management_key_cipher(ManagementKeyAlgorithm::Aes128, std::vector<std::uint8_t>(16),
                                  std::vector<std::uint8_t>(15), true)
                .error(),
            rejected);
  // 24 bytes would suit AES-192; the key length is judged against the named algorithm, not against
  // a set of usual sizes.
  EXPECT_EQ(management_key_cipher(ManagementKeyAlgorithm::Aes256, std::vector<std::uint8_t>(24),
                                  std::vector<std::uint8_t>(16), true)
                .error(),
            rejected);
  // A 16-byte two-key TDEA key is not expanded to 24 bytes but refused, here in the decrypt
  // direction.
  EXPECT_EQ(management_key_cipher(ManagementKeyAlgorithm::TripleDes, std::vector<std::uint8_t>(16),
                                  std::vector<std::uint8_t>(8), false)
                .error(),
            rejected);
  // Sixteen bytes are two whole DES blocks, yet the cipher takes exactly one.
  EXPECT_EQ(management_key_cipher(ManagementKeyAlgorithm::TripleDes, std::vector<std::uint8_t>(24),
                                  std::vector<std::uint8_t>(16), true)
                .error(),
            rejected);
}

// Both an id that names no management-key cipher (0x11) and a missing id fall back to triple DES,
// so a card that reports nothing can still be addressed.
TEST(ManagementKeyAlgorithmFromId, UnknownIsTripleDes) {
  EXPECT_EQ(management_key_algorithm_from_id(0x08), ManagementKeyAlgorithm::Aes128);
  EXPECT_EQ(management_key_algorithm_from_id(0x0A), ManagementKeyAlgorithm::Aes192);
  EXPECT_EQ(management_key_algorithm_from_id(0x0C), ManagementKeyAlgorithm::Aes256);
  EXPECT_EQ(management_key_algorithm_from_id(0x03), ManagementKeyAlgorithm::TripleDes);
  EXPECT_EQ(management_key_algorithm_from_id(0x11), ManagementKeyAlgorithm::TripleDes);
  EXPECT_EQ(management_key_algorithm_from_id(std::nullopt), ManagementKeyAlgorithm::TripleDes);
}

TEST(ParseManagementKey, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // hex of the result
  };
  // The upper limit is 32 bytes: 64 digits pass and 66 fail. Colons and white space are dropped
  // before digits are paired, so ":::" counts as empty and "010" as an odd count. The literal with
  // the Unicode spaces is split so that the digits after each escape are not absorbed by it.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"1", std::nullopt},
      {std::string(66, 'a'), std::nullopt},
      {"0g", std::nullopt},
      {"zz", std::nullopt},
      {"0a", "0a"},
      {"0A", "0a"},
      {std::string(64, 'F'), std::string(64, 'f')},
      {"01: 02:03\n", "010203"},
      {"01 02\t03\r\n", "010203"},
      {"01\xC2\xA0"
       "02\xE3\x80\x80"
       "03",
       "010203"},  // NBSP and ideographic space
      {":::", std::nullopt},
      {"0-1", std::nullopt},
      {"010", std::nullopt},
      {"\xEF\xBC\x90\xEF\xBC\x91", std::nullopt},  // full-width digits are not hex
  };
  for (const auto& c : cases) {
    auto parsed = parse_management_key(c.text);
    if (c.bytes) {
      // ASSERT is needed here, since the next line dereferences the optional.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(to_hex(*parsed), *c.bytes);
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

}  // namespace
}  // namespace fv
