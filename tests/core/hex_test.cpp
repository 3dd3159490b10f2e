/*
 * Checks hex encoding and decoding for single bytes, 32-byte blocks and arbitrary lengths,
 * including what the decoders refuse.
 */
#include "core/src/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/src/secret.h"

namespace fv {
namespace {

TEST(Hex, OneByte) {
  EXPECT_EQ(format_hex_byte(0), "00");
  EXPECT_EQ(format_hex_byte(10), "0a");
  EXPECT_EQ(format_hex_byte(171), "ab");
  EXPECT_EQ(format_hex_byte(255), "ff");
  EXPECT_EQ(format_hex_byte(0x6a, HexCase::Upper), "6A");
  EXPECT_EQ(format_hex_byte(0x9d, HexCase::Upper), "9D");

  SecretString secret;
  append_hex_byte(secret, 0x1f);
  EXPECT_EQ(secret.view(), "1f");
}

TEST(Hex, ThirtyTwoBytes) {
  std::array<std::uint8_t, 32> bytes{};
  EXPECT_EQ(hex_encode_32(bytes), std::string(64, '0'));
  // Runs from 7 to 31 * 8 + 7 = 255 in steps of 8, so swapped bytes or nibbles would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(hex_encode_32(bytes),
            "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

TEST(Hex, AnyLengthBothWays) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00ab7fff");
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(decode_hex("00AB7fFf"), bytes);
  // Empty input is a success with no bytes, distinct from the failures below.
  EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(decode_hex("abc"));
  EXPECT_FALSE(decode_hex("0g"));
  EXPECT_FALSE(decode_hex(" 0"));

  std::array<std::uint8_t, 2> two{};
  EXPECT_TRUE(decode_hex("a0B1", two));
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{0xa0, 0xb1}));
  // The array form wants exactly two digits per byte: 3 digits are too few and 6 too many for two
  // bytes.
  EXPECT_FALSE(decode_hex("a0B", two));
  EXPECT_FALSE(decode_hex("a0B1c2", two));

  for (char c : std::string("0123456789abcdefABCDEF")) EXPECT_GE(hex_digit_value(c), 0) << c;
  // The first six characters sit right next to the digit and letter ranges; the explicit length 8
  // keeps the embedded NUL in the string.
  for (char c : std::string("gG/:@`\0 ", 8)) EXPECT_EQ(hex_digit_value(c), -1) << c;
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('A'), 10);
}

}  // namespace
}  // namespace fv
