/*
 * Tests two strictness rules of the Ed25519 code: which 32-byte strings decode as public keys, and
 * that a signature is refused when its scalar is not in canonical form. The first runs a table of
 * edge points, the second alters a signature that has just verified.
 */
#include "core/src/suite/ed25519.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

#include <array>
#include <cstdint>
#include <string>

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// Little-endian y with the sign of x in the top bit.
Bytes32 encoded_point(std::uint8_t low_byte, std::uint8_t fill, std::uint8_t top_byte) {
  Bytes32 out;
  out.fill(fill);
  // Byte 0 is the least significant, so (0xEC, 0xFF, 0x7F) gives 2^255 - 20, which is p - 1 for p
  // = 2^255 - 19.
  out[0] = low_byte;
  out[31] = top_byte;
  return out;
}

struct DecodeCase {
  const char* name;
  Bytes32 key;
  bool decodes;
};

TEST(Ed25519, PublicKeyDecoding) {
  // A y must be below p and must have a matching x; where x is 0 the sign bit must be clear, as
  // zero has no negative.
  const DecodeCase cases[] = {
      {"rfc8032 test 1",
       fv::test::from_hex_array<32>(
           "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
       true},
      {"rfc8032 test 2",
       fv::test::from_hex_array<32>(
           "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
       true},
      {"identity y=1", encoded_point(1, 0, 0x00), true},
      {"y=1 with negative zero x", encoded_point(1, 0, 0x80), false},
      {"y=3 either sign", encoded_point(3, 0, 0x80), true},
      {"y=2 has no x", encoded_point(2, 0, 0x00), false},
      {"y=7 has no x", encoded_point(7, 0, 0x00), false},
      {"y=p-1 (x=0)", encoded_point(0xEC, 0xFF, 0x7F), true},
      {"y=p-1 with negative zero x", encoded_point(0xEC, 0xFF, 0xFF), false},
      {"y=p not reduced", encoded_point(0xED, 0xFF, 0x7F), false},
      {"y=p+1 not reduced", encoded_point(0xEE, 0xFF, 0x7F), false},
      {"y=2^255-1 not reduced", encoded_point(0xFF, 0xFF, 0x7F), false},
  };
  for (const DecodeCase& c : cases)
    EXPECT_EQ(fv::ed25519::public_key_decodes(c.key), c.decodes) << c.name;
}

TEST(Ed25519, NonCanonicalSignatureIsFalse) {
  const Bytes32 secret = fv::test::from_hex_array<32>(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Bytes32 public_key{};
  ASSERT_TRUE(fv::ed25519::derive_public_key(secret, public_key));
  const std::array<std::uint8_t, 3> message = {1, 2, 3};
  std::array<std::uint8_t, 64> signature{};
  ASSERT_TRUE(fv::ed25519::sign(secret, message, signature));
  ASSERT_TRUE(fv::ed25519::verify(public_key, message, signature));

  // S + L is the same scalar but not the canonical encoding.
  const Bytes32 group_order = fv::test::from_hex_array<32>(
      "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds the order to S, the little-endian second half of the signature, byte by byte; a sum of
  // 0x1FF stores 0xFF and carries 1.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + group_order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L and L is below 2^253, so the sum fits in 32 bytes.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(fv::ed25519::verify(public_key, message, signature));
}

}  // namespace
