/*
 * Checks the base58 codec in both directions. Fixed vectors tie hex to text each way, random bytes
 * go through encode and then decode, and single odd bytes probe what the decoder and
 * is_base58_text refuse. A refusal from base58_decode shows as an empty optional.
 */
#include "src/antelope/base58.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/hex.h"

namespace fv {
namespace {

using test::from_hex;
using test::to_hex;

struct Vector {
  const char* hex;
  const char* text;
};

// Bitcoin Core's base58 vectors.
constexpr Vector kVectors[] = {
    {"", ""},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
};

TEST(Base58, KnownVectorsBothWays) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.text);
    const auto bytes = from_hex(v.hex);
    EXPECT_EQ(base58_encode(bytes), v.text);
    const auto decoded = base58_decode(v.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(to_hex(*decoded), v.hex);
  }
}

TEST(Base58, RefusesEveryByteOutsideTheAlphabet) {
  for (int b = 0; b < 256; ++b) {
    // The byte goes third, after the valid text "2g", so the verdict depends on it alone.
    // Appending a char keeps b = 0 as a real character, and the string_view leaves out the
    // literal's terminator, so NUL counts as outside the alphabet.
    const char c = static_cast<char>(b);
    const bool in_alphabet =
        std::string_view("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz").find(c) !=
        std::string_view::npos;
    EXPECT_EQ(base58_decode(std::string("2g") + c).has_value(), in_alphabet) << b;
  }
}

TEST(Base58, RandomDataRoundTrips) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::uint8_t> data(rng() % 80);
    // About a quarter of the bytes are forced to zero, because a leading zero byte becomes a
    // leading '1' and has to survive the round trip.
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
    const auto decoded = base58_decode(base58_encode(data));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, data);
  }
}

TEST(Base58, AlphabetTest) {
  EXPECT_TRUE(is_base58_text("5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ"));
  EXPECT_TRUE(is_base58_text(""));
  for (const char* refused : {"0", "O", "I", "l", "a b", "\xc3\xa9"}) {
    EXPECT_FALSE(is_base58_text(refused)) << refused;
  }
}

}  // namespace
}  // namespace fv
