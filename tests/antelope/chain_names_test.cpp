/*
 * Pins down the byte-level encodings behind chain requests: names packed into 64 bits, LEB-style
 * counts, the packed updateauth record, 32-byte hex values and the string fields of a chain info
 * reply. Expected bytes are written out as hex, so a change in field order, width or endianness
 * shows up as a mismatch. Refusals are checked by error kind and by formatted text. Seeded random
 * input checks that odd bytes end in a value or in the one expected error kind.
 */
#include "src/antelope/chain_names.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/antelope/chain_test_support.h"
#include "tests/support/hex.h"

namespace fv {
namespace {

using test::from_hex;
using test::to_hex;

using test::key_of;
using test::kK1Point;
using test::kR1Point;
using test::name;

TEST(ChainNames, KnownEncodings) {
  const struct {
    const char* text;
    // Characters take 5 bits each from the top down, with '.' as 0, '1' to '5' as 1 to 5 and 'a'
    // to 'z' as 6 to 31. For "bob" that is 00111 10100 00111, which reads 0x3D0E once padded with
    // zeros. Twelve characters fill 60 bits, so twelve z's leave the low four bits clear.
    ChainName value;
  } cases[] = {
      {"eosio", 0x5530EA0000000000},  {"owner", 0xA726AB8000000000},
      {"active", 0x3232EDA800000000}, {"updateauth", 0xD5526CA8DACB4000},
      {"alice", 0x345C850000000000},  {"bob", 0x3D0E000000000000},
      {".a", 0x0180000000000000},     {"zzzzzzzzzzzz", 0xFFFFFFFFFFFFFFF0},
      {"a.b..c", 0x300E002000000000},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_chain_name(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

// The message is the refused text itself, cut to 20 characters. Bytes that are not UTF-8 come back
// as the replacement character, one for each of \xff and \xfe, while an embedded NUL is kept. The
// refusals cover thirteen letters, a trailing dot, upper case and the digits 0 and 6.
TEST(ChainNames, RefusedNamesEchoAtMostTwentyCharacters) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", ""},
      {"abcdefghijklm", "abcdefghijklm"},
      {"alice.", "alice."},
      {"Alice", "Alice"},
      {"alice0", "alice0"},
      {"alice6", "alice6"},
      {"ali ce", "ali ce"},
      {"al\xc3\xa9", "al\xc3\xa9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRST"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("ab\0c", 4), std::string("ab\0c", 4)},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_chain_name(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().kind, ChainErrorKind::InvalidName);
    EXPECT_EQ(parsed.error().message, c.message);
    EXPECT_EQ(format_chain_error(parsed.error()), "invalid name: " + c.message);
  }
}

TEST(ChainNames, AnyBytesGiveANameOrInvalidName) {
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 16, '\0');
    // Two characters in three are lower-case letters and the rest are arbitrary bytes, so with
    // lengths 0 to 15 both accepted and refused names turn up.
    for (char& c : text) c = static_cast<char>(rng() % 3 == 0 ? rng() : 'a' + rng() % 26);
    const auto parsed = parse_chain_name(text);
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind, ChainErrorKind::InvalidName);
    }
  }
}

TEST(Varuint32, LebVectors) {
  const struct {
    std::uint32_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {16384, "808001"},
      {4294967295u, "ffffffff0f"},
  };
  for (const auto& c : cases) {
    // The leading 0xEE must still be there afterwards: write_varuint32 appends to the buffer and
    // does not replace its contents.
    std::vector<std::uint8_t> out{0xEE};
    // Seven bits go out per byte, lowest first, with the top bit set while more follow. 300 gives
    // 0x2c with the top bit set, 0xac, then 300 >> 7 = 2. The largest value needs five bytes, the
    // last holding only four bits.
    write_varuint32(out, c.value);
    EXPECT_EQ(to_hex(out), std::string("ee") + c.hex) << c.value;
  }
}

TEST(UpdateAuth, OneKeyAuthorityIs67Bytes) {
  Authority auth;
  auth.threshold = 1;
  auth.keys.push_back({key_of(KeyKind::R1, kR1Point), 1});
  const auto data = pack_updateauth_data(name("alice"), name("owner"), 0, auth);
  // Three names take 24 bytes, the threshold 4, the key count 1, the key 1 + 33 + 2 for type,
  // point and weight, and the two empty lists 1 each: 67.
  ASSERT_EQ(data.size(), 67u);
  // Reference bytes from @wharfkit/antelope (tests/antelope/make_fixtures.mjs).
  EXPECT_EQ(to_hex(data),
            "0000000000855c340000000080ab26a7000000000000000001000000010102e34d2b95a60c7ea3de73f3f3"
            "4531c7635ec3201a52bd083233f774f5d039d55d01000000");

  auth.keys[0].key.kind = KeyKind::K1;
  const auto k1 = pack_updateauth_data(name("eosio"), name("active"), name("owner"), auth);
  // Names are written little-endian, so 0x5530EA0000000000 for eosio starts with its zero bytes.
  EXPECT_EQ(to_hex(std::span(k1).subspan(0, 8)), "0000000000ea3055");
  // Offset 29 follows the names (24), the threshold (4) and the key count (1). R1 keys have 0x01
  // there, as the first record shows.
  EXPECT_EQ(k1[29], 0x00);  // key type K1
}

TEST(UpdateAuth, EveryListAndFieldInOrder) {
  Authority auth;
  // Values above 255 make the byte order visible: the threshold 300 becomes 2c010000, and the wait
  // of 86400 becomes 80510100.
  auth.threshold = 300;
  auth.keys.push_back({key_of(KeyKind::K1, kK1Point), 2});
  auth.keys.push_back({key_of(KeyKind::R1, kR1Point), 65535});
  auth.accounts.push_back({name("bob"), name("active"), 7});
  auth.waits.push_back({86400, 1});
  const auto data = pack_updateauth_data(name("alice.1"), name("active"), name("owner"), auth);
  EXPECT_EQ(to_hex(data),
            "0000002000855c3400000000a8ed32320000000080ab26a72c01000002000225f7eec0118011d14471fcaf"
            "d6d3397da8c1217955d659df0619814bc43fbadf02000102e34d2b95a60c7ea3de73f3f34531c7635ec320"
            "1a52bd083233f774f5d039d55dffff010000000000000e3d00000000a8ed3232070001805101000100");
}

TEST(UpdateAuth, LongListsUseMultiByteCounts) {
  Authority auth;
  auth.threshold = 1;
  auth.waits.assign(200, WaitWeight{1, 1});
  const auto data = pack_updateauth_data(1, 2, 3, auth);
  // Each wait takes 4 bytes of seconds and 2 of weight. The count of 200 no longer fits in seven
  // bits, so it takes two bytes where the empty key and account lists take one.
  ASSERT_EQ(data.size(), 24u + 4 + 1 + 1 + 2 + 200 * 6);
  // Bytes 28 and 29 are the empty key and account counts. 200 is 128 + 72, so the low part is 72
  // with the top bit set, 0xC8, followed by 1.
  EXPECT_EQ(data[30], 0xC8);
  EXPECT_EQ(data[31], 0x01);
}

TEST(Hex32, AcceptsAnyCaseAndSurroundingWhiteSpace) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  // Positions 21 and 62 hold 'a' and 'f', so only the case changes and the parsed bytes must stay
  // the same.
  mixed[21] = 'A';
  mixed[62] = 'F';
  for (const std::string& text : {lower, upper, mixed, " \t" + lower + "\n"}) {
    const auto parsed = parse_hex_32(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(to_hex(*parsed), lower);
  }
}

// Length is judged before content, and in bytes: "0x" plus 62 digits reaches the digit check, and
// so does the text where a two-byte character replaces two digits. White space is dropped only at
// the ends, so two blanks in the middle are bad hex.
TEST(Hex32, RefusalsAreBadChainInfo) {
  const std::string good(64, 'a');
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string(63, 'a'), "expected 64 hex chars"},
      {std::string(65, 'a'), "expected 64 hex chars"},
      {"", "expected 64 hex chars"},
      {"0x" + std::string(62, 'a'), "bad hex"},
      {"g" + good.substr(1), "bad hex"},
      {good.substr(1) + "+", "bad hex"},
      {good.substr(0, 30) + "  " + good.substr(32), "bad hex"},
      {good.substr(0, 31) + "\xc3\xa9" + good.substr(33), "bad hex"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_hex_32(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(format_chain_error(parsed.error()), "bad chain info: " + c.message);
  }
}

TEST(Hex32, AnyBytesGiveAValueOrBadChainInfo) {
  std::mt19937 rng(5);
  const std::string digits = "0123456789abcdefABCDEF \t";
  for (int round = 0; round < 2000; ++round) {
    // Lengths 60 to 69 lie around the required 64, and the blanks in the digit set can shorten a
    // text when they fall at its ends.
    std::string text(60 + rng() % 10, '0');
    for (char& c : text)
      c = rng() % 8 == 0 ? static_cast<char>(rng()) : digits[rng() % digits.size()];
    const auto parsed = parse_hex_32(text);
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind, ChainErrorKind::BadChainInfo);
    }
  }
}

TEST(ChainInfoFields, StringFieldsAndTimePieces) {
  const auto info = nlohmann::json::parse(
      R"({"chain_id": 5, "head_block_time": "2024-01-02T03:04:05.500", "nothing": null})");
  const auto time = require_str_field(info, "head_block_time");
  ASSERT_TRUE(time.ok());
  EXPECT_EQ(*time, "2024-01-02T03:04:05.500");

  // A number, a null and an absent key are reported alike, as missing.
  for (const char* key : {"chain_id", "nothing", "last_irreversible_block_id"}) {
    const auto missing = require_str_field(info, key);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(format_chain_error(missing.error()), std::string("bad chain info: missing ") + key);
  }
  // A root that is not an object is refused too, even when it is a string equal to the key.
  EXPECT_FALSE(require_str_field(nlohmann::json::array(), "chain_id").ok());
  EXPECT_FALSE(require_str_field(nlohmann::json("chain_id"), "chain_id").ok());

  const std::string long_time = "2024-01-02T03:04:05.500000000000000000000";
  ASSERT_EQ(long_time.size(), 41u);
  // The echoed time is cut at 30 characters, here from 41.
  EXPECT_EQ(make_bad_time_error(long_time),
            (ChainError{ChainErrorKind::BadChainInfo, "bad time " + long_time.substr(0, 30)}));

  EXPECT_EQ(*require_time_piece(std::string_view("2024"), long_time), "2024");
  // An empty optional stands for a piece that could not be read; it becomes the bad-time error for
  // the whole text passed as second argument.
  EXPECT_EQ(require_time_piece(std::nullopt, "x").error().message, "bad time x");
  EXPECT_EQ(*require_time_number(std::optional<int>(7), "x"), 7);
  EXPECT_EQ(require_time_number(std::optional<int>(), "t").error().message, "bad time t");
}

}  // namespace
}  // namespace fv
