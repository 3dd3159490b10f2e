/*
 * Checks the byte form of a rotation statement: an 18-byte tag, the account bytes, two parameter
 * bytes and an 8-byte big-endian counter. Accounts are first built from raw bytes with their
 * length limit, then placed in statements and encoded into a fixed buffer. The expected bytes are
 * written out in full, since a signature over a statement covers exactly these bytes.
 */
#include "core/src/rotation/rotation_statement.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

struct AccountCase {
  std::size_t size;
  bool ok;
};

TEST(AccountId, AcceptsUpToTwentyFourBytesOfAnything) {
  const AccountCase cases[] = {{0, true},  {1, true},   {11, true},
                               {24, true}, {25, false}, {64, false}};
  for (const AccountCase& c : cases) {
    std::vector<std::uint8_t> bytes(c.size);
    // The cast wraps past 0xFF, so the 24-byte account holds F0 to FF and then 00 to 07: neither
    // high bytes nor zeros are refused.
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
    auto id = fv::make_account_id(bytes);
    ASSERT_EQ(id.ok(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(id.error(), fv::CoreError::Length);
      continue;
    }
    EXPECT_EQ(id->len, c.size);
    // Walks the whole buffer, not just the account, because the bytes after the account must be
    // zero.
    for (std::size_t i = 0; i < fv::kAccountIdMaxBytes; ++i)
      EXPECT_EQ(id->bytes[i], i < c.size ? bytes[i] : 0) << c.size << " byte " << i;
  }
}

TEST(RotationStatement, SelftestStatementEncodesToThirtyNineBytes) {
  auto account = fv::make_account_id(bytes_of("selftest.fv"));
  ASSERT_TRUE(account.ok());
  // The counter comes first in the struct but last in the encoded bytes.
  const fv::RotationStatement statement{8, *account, 2, 2};
  fv::RotationStatementBuffer buffer;
  // Nonzero filler, so that the loop at the end shows the encoder clearing the unused tail.
  buffer.fill(0xEE);
  auto len = fv::encode_rotation_statement(statement, buffer);
  ASSERT_TRUE(len.ok());
  // 18 tag bytes + 11 account bytes + 2 parameters + 8 counter bytes.
  ASSERT_EQ(*len, 39u);
  EXPECT_EQ(fv::test::to_hex({buffer.data(), *len}),
            fv::test::to_hex(
                {reinterpret_cast<const std::uint8_t*>("FERROVANTIS-ROT-v1selftest.fv"), 29}) +
                "0202" + "0000000000000008");
  for (std::size_t i = *len; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0) << i;
}

struct EncodeCase {
  std::string account;
  std::uint64_t counter;
  std::uint8_t first_param;
  std::uint8_t second_param;
  std::string expected_tail_hex;  // everything after the tag and the account
};

TEST(RotationStatement, FieldsInOrderCounterBigEndian) {
  // Covers the empty account, a counter whose bytes all differ so that a wrong byte order shows,
  // and the longest account with the largest counter.
  const EncodeCase cases[] = {
      {"", 0, 0, 0,
       "0000"
       "0000000000000000"},
      {"a", 0x0102030405060708ULL, 0xAB, 0xCD,
       "abcd"
       "0102030405060708"},
      {std::string(24, 'z'), ~0ULL, 0xFF, 0x00,
       "ff00"
       "ffffffffffffffff"},
  };
  for (const EncodeCase& c : cases) {
    auto account = fv::make_account_id(bytes_of(c.account));
    ASSERT_TRUE(account.ok());
    const fv::RotationStatement statement{c.counter, *account, c.first_param, c.second_param};
    fv::RotationStatementBuffer buffer;
    auto len = fv::encode_rotation_statement(statement, buffer);
    ASSERT_TRUE(len.ok());
    // The last 10 bytes are the two parameters and the counter, so an empty account gives 28
    // bytes.
    ASSERT_EQ(*len, 18 + c.account.size() + 10);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 18), "FERROVANTIS-ROT-v1");
    EXPECT_EQ(std::string(buffer.begin() + 18, buffer.begin() + 18 + c.account.size()), c.account);
    EXPECT_EQ(fv::test::to_hex({buffer.data() + 18 + c.account.size(), 10}), c.expected_tail_hex);
  }
}

TEST(RotationStatement, LongestAccountGivesFiftyTwoBytes) {
  auto account = fv::make_account_id(std::vector<std::uint8_t>(24, 0x00));
  ASSERT_TRUE(account.ok());
  fv::RotationStatementBuffer buffer;
  auto len = fv::encode_rotation_statement(fv::RotationStatement{1, *account, 0, 0}, buffer);
  ASSERT_TRUE(len.ok());
  // 18 + 24 + 10, the largest size a valid statement can have.
  EXPECT_EQ(*len, 52u);
}

TEST(RotationStatement, AccountLengthBeyondItsBufferIsRefused) {
  fv::RotationStatement statement;
  // Set by hand because make_account_id refuses 25 bytes. The encoder has to check the length
  // itself, or it would read past the 24-byte account buffer.
  statement.account.len = 25;
  fv::RotationStatementBuffer buffer;
  auto len = fv::encode_rotation_statement(statement, buffer);
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(len.error(), fv::CoreError::Length);
}

}  // namespace
